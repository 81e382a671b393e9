"""Exact calibrant-ring points: where the cone of each 2θ meets the detector plane.

Written from the geometry formulas, independently of the module. Points are peak
coordinates (d1, d2) in pixels: the geometry sees them at (d1 + 0.5, d2 + 0.5).
"""
import math

import numpy as np


def detector_frame(g):
    """Unit vectors of the detector axes d1, d2 and the PONI position, in the laboratory."""
    s1, c1 = math.sin(g["rot1"]), math.cos(g["rot1"])
    s2, c2 = math.sin(g["rot2"]), math.cos(g["rot2"])
    s3, c3 = math.sin(g["rot3"]), math.cos(g["rot3"])
    L = g["distance"]
    # Laboratory position t = x1 * e1 + x2 * e2 + origin for plane offsets (x1, x2) in metres.
    e1 = np.array([c2 * c3, c2 * s3, s2])
    e2 = np.array([s1 * s2 * c3 - c1 * s3, s1 * s2 * s3 + c1 * c3, -c2 * s1])
    origin = L * np.array([-(c1 * s2 * c3 + s1 * s3), -(c1 * s2 * s3 - s1 * c3), c1 * c2])
    return e1, e2, origin


def two_theta_of_points(geometry, points):
    """The forward model: 2θ (rad) of peak coordinates."""
    e1, e2, origin = detector_frame(geometry)
    out = []
    for d1, d2 in points:
        x1 = (d1 + 0.5) * geometry["pixel1"] - geometry["poni1"]
        x2 = (d2 + 0.5) * geometry["pixel2"] - geometry["poni2"]
        t = x1 * e1 + x2 * e2 + origin
        out.append(math.atan2(math.hypot(t[0], t[1]), t[2]))
    return out


def exact_ring_points(geometry, two_thetas, n_points=72, shape=None, phase=0.1):
    """One list of (d1, d2) per 2θ: n_points azimuths evenly spread from `phase`, keeping
    the intersections in front of the sample and, with a (rows, cols) shape, on the detector."""
    e1, e2, origin = detector_frame(geometry)
    rings = []
    for tth in two_thetas:
        points = []
        for k in range(n_points):
            phi = phase + 2.0 * math.pi * k / n_points
            u = np.array([math.sin(tth) * math.cos(phi), math.sin(tth) * math.sin(phi), math.cos(tth)])
            matrix = np.column_stack([e1, e2, -u])
            try:
                x1, x2, s = np.linalg.solve(matrix, -origin)
            except np.linalg.LinAlgError:
                continue  # the ray runs parallel to the plane
            if s <= 0:
                continue
            d1 = (x1 + geometry["poni1"]) / geometry["pixel1"] - 0.5
            d2 = (x2 + geometry["poni2"]) / geometry["pixel2"] - 0.5
            if shape is not None and not (0 <= d1 < shape[0] and 0 <= d2 < shape[1]):
                continue
            points.append((float(d1), float(d2)))
        rings.append(points)
    return rings


def ring_image(geometry, shape, two_thetas, seed=3, sigma_px=1.2):
    """A calibrant image: each 2θ a Gaussian ring about `sigma_px` wide, broken into
    bumps around the ring so that the peak picker finds strings of peaks on it."""
    rng = np.random.default_rng(seed)
    e1, e2, origin = detector_frame(geometry)
    x1 = (np.arange(shape[0])[:, None] + 0.5) * geometry["pixel1"] - geometry["poni1"]
    x2 = (np.arange(shape[1])[None, :] + 0.5) * geometry["pixel2"] - geometry["poni2"]
    t = [x1 * e1[i] + x2 * e2[i] + origin[i] for i in range(3)]
    tth = np.arctan2(np.hypot(t[0], t[1]), t[2])
    chi = np.arctan2(t[1], t[0])
    sigma = sigma_px * geometry["pixel1"] / geometry["distance"]
    image = rng.normal(0.0, 0.5, shape)
    for ring in two_thetas:
        radius = geometry["distance"] * math.tan(ring) / geometry["pixel1"]
        bumps = max(8, round(2.0 * math.pi * radius / 12.0))
        texture = (1.3 + np.cos(bumps * chi + rng.uniform(0, 2 * math.pi))) / 2.3
        image += 500.0 * np.exp(-((tth - ring) ** 2) / (2.0 * sigma**2)) * texture
    return image
