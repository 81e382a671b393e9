"""Exact calibrant-ring points: where the cone of each 2θ meets the detector plane.

Written from the geometry formulas, independently of the module. Points are peak
coordinates (d1, d2) in pixels: the geometry sees them at (d1 + 0.5, d2 + 0.5).
"""
import math

import numpy as np


def _frame(g):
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
    e1, e2, origin = _frame(geometry)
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
    e1, e2, origin = _frame(geometry)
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
