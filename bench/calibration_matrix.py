"""find_peaks_image + auto_calibrate("auto") on a matrix of synthetic calibrant images.

Six families of detector placement (flat; tilts up to 0.03 rad; tilts 0.08-0.25 rad;
beam near a corner; beam off the detector; rot3 != 0), six calibrants (LaB6, CeO2, Si,
a silver-behenate-like harmonic series d = 58.38 / n, corundum, Cr2O3), detectors with
and without module gaps, half with Poisson noise on an air-scatter background and half
with clutter (hot pixels, strong single-crystal spots, a beamstop shadow).

Every image is classed as right (distance within 1e-3 relative, beam centre within
0.5 px, both tilts within 1 mrad), wrong (returned as a success, but not right) or
refused (ValueError). The rings are rendered with the module's geometry convention
(pixel (i, j) seen at (i + 0.5, j + 0.5) pixel sizes, rotations as in the forward
model) through the tests' detector frame (tests/python/ring_points.py), which is
written without the module.

    python3 calibration_matrix.py [--quick] [--per-family N] [--study] [--json FILE]
                                  [--repeat N] [--large] [--compare FILE]

Beside the verdict, every image is also refined from its true geometry on its own
peaks (each peak within 1 px of a ring under the truth, on that ring): the best the
peaks allow. For that refinement and for every returned geometry the table gives
the largest 2θ difference from the truth over the detector, in pixels; on close
rings even the best refinement is pulled aside by overlapping peaks, so an answer
is judged by how far it lies beyond the best.

--study also runs the three detectors one by one with the verification switched off,
and prints the statistics of every geometry they return, right or wrong, next to those
of the true geometry: that is what the default thresholds are chosen from.
"""
import argparse
import json
import math
import statistics
import sys
import time

import pathlib

import numpy as np

# The tests' own forward model, written without the module.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
from ring_points import detector_frame as frame  # noqa: E402

LARGE = 0.95 * 2048 * 2048  # pixels of the images that the time target is about
FAMILIES = ("flat", "small tilt", "large tilt", "beam at corner", "beam off detector", "rot3")


# ---------------------------------------------------------------- calibrants

def _unique_descending(values, d_min):
    out = []
    for d in sorted((v for v in values if v >= d_min), reverse=True):
        if not out or abs(out[-1] - d) > 1e-5 * d:
            out.append(d)
    return out


def _cubic(a, allowed, d_min, n=14):
    values = []
    for h in range(n):
        for k in range(h + 1):
            for l in range(k + 1):
                if (h, k, l) != (0, 0, 0) and allowed(h, k, l):
                    values.append(a / math.sqrt(h * h + k * k + l * l))
    return _unique_descending(values, d_min)


def _fcc(h, k, l):
    return h % 2 == k % 2 == l % 2


def _diamond(h, k, l):
    return _fcc(h, k, l) and (h % 2 == 1 or (h + k + l) % 4 == 0)


def _corundum_type(a, c, d_min, n=10, m=40):
    values = []
    for h in range(-n, n + 1):
        for k in range(-n, n + 1):
            for l in range(0, m + 1):
                if (h, k, l) == (0, 0, 0) or (-h + k + l) % 3 != 0:
                    continue
                if h == 0 and k == 0 and l % 6 != 0:
                    continue
                if k == -h and l % 2 != 0:
                    continue
                inverse = 4.0 / 3.0 * (h * h + h * k + k * k) / (a * a) + (l * l) / (c * c)
                values.append(1.0 / math.sqrt(inverse))
    return _unique_descending(values, d_min)


D_MIN = 0.75


def calibrants():
    return {
        "LaB6": _cubic(4.15689, lambda h, k, l: True, D_MIN),
        "CeO2": _cubic(5.41129, _fcc, D_MIN),
        "Si": _cubic(5.43094, _diamond, D_MIN),
        "AgBh": [58.38 / n for n in range(1, 51)],
        "corundum": _corundum_type(4.7589, 12.991, D_MIN),
        "Cr2O3": _corundum_type(4.9607, 13.599, D_MIN),
    }


# ---------------------------------------------------------------- detectors

# name: (rows, cols, pixel (m), module rows, module cols, gap rows, gap cols); 0 = no gaps.
DETECTORS = {
    "1M-gaps": (1043, 981, 172e-6, 195, 487, 17, 7),
    "2M-gaps": (1679, 1475, 172e-6, 195, 487, 17, 7),
    "4M-gaps": (2162, 2068, 75e-6, 514, 1030, 38, 8),
    "2k": (2048, 2048, 100e-6, 0, 0, 0, 0),
    "1k": (1024, 1024, 200e-6, 0, 0, 0, 0),
}
QUICK_DETECTORS = ("1M-gaps", "1k")


def gap_mask(name):
    rows, cols, _, mod_r, mod_c, gap_r, gap_c = DETECTORS[name]
    mask = np.zeros((rows, cols), dtype=bool)
    if mod_r:
        r = np.arange(rows) % (mod_r + gap_r) >= mod_r
        c = np.arange(cols) % (mod_c + gap_c) >= mod_c
        mask |= r[:, None] | c[None, :]
    return mask


# ---------------------------------------------------------------- geometry

def lab_positions(g, d1, d2):
    e1, e2, origin = frame(g)
    x1 = (d1 + 0.5) * g["pixel1"] - g["poni1"]
    x2 = (d2 + 0.5) * g["pixel2"] - g["poni2"]
    return [x1 * e1[i] + x2 * e2[i] + origin[i] for i in range(3)]


def two_theta_map(g, d1, d2):
    t = lab_positions(g, d1, d2)
    return np.arctan2(np.hypot(t[0], t[1]), t[2]), np.arctan2(t[1], t[0])


def beam_centre_px(g):
    """Where the direct beam meets the detector plane, in peak coordinates (d1, d2)."""
    e1, e2, origin = frame(g)
    x1, x2 = np.linalg.solve(np.array([[e1[0], e2[0]], [e1[1], e2[1]]]), -origin[:2])
    return (x1 + g["poni1"]) / g["pixel1"] - 0.5, (x2 + g["poni2"]) / g["pixel2"] - 0.5


def poni_for_beam(g, beam):
    """The poni that puts the direct beam at `beam` (d1, d2) for g's distance and rotations."""
    probe = dict(g, poni1=0.0, poni2=0.0)
    b1, b2 = beam_centre_px(probe)
    return (beam[0] - b1) * g["pixel1"], (beam[1] - b2) * g["pixel2"]


def ring_angles(wavelength, d_spacings):
    out = []
    for d in d_spacings:
        x = wavelength * 1e10 / (2.0 * d)
        if -1.0 <= x <= 1.0:
            out.append(2.0 * math.asin(x))
    return np.array(out)


def gradient_px(g, d1, d2, h):
    """|∇2θ| per pixel at (d1, d2), by central differences of half-width h px."""
    g1 = (two_theta_map(g, d1 + h, d2)[0] - two_theta_map(g, d1 - h, d2)[0]) / (2 * h)
    g2 = (two_theta_map(g, d1, d2 + h)[0] - two_theta_map(g, d1, d2 - h)[0]) / (2 * h)
    return np.hypot(g1, g2)


def ring_distances(g, peaks, d_spacings):
    """Each peak's distance (px) to its nearest ring and that ring's index in the
    calibrant's list (d-spacings descending, so the rings with an angle come first)."""
    rings = ring_angles(g["wavelength"], d_spacings)
    p = np.asarray(peaks, dtype=np.float64)
    tth = two_theta_map(g, p[:, 0], p[:, 1])[0]
    index = np.clip(np.searchsorted(rings, tth), 1, len(rings) - 1)
    below = np.abs(rings[index - 1] - tth)
    above = np.abs(rings[index] - tth)
    ring = np.where(below <= above, index - 1, index)
    return np.minimum(below, above) / gradient_px(g, p[:, 0], p[:, 1], 0.25), ring


def verification(g, peaks, d_spacings):
    """Fraction of peaks within 1 px of a ring and rms over those within 2 px, as the
    module defines them; written here on its own from the geometry above."""
    if not peaks:
        return 0.0, 0.0
    px = ring_distances(g, peaks, d_spacings)[0]
    near = px[px <= 2.0]
    rms = float(np.sqrt(np.mean(near**2))) if near.size else 0.0
    return float(np.count_nonzero(px <= 1.0)) / len(peaks), rms


# ---------------------------------------------------------------- the matrix

def sample_case(family, index, quick):
    """Detector, calibrant, wavelength and true geometry of one image, drawn until at
    least five rings cross the detector."""
    rng = np.random.default_rng(1000 * FAMILIES.index(family) + index)
    names = list(calibrants())
    detectors = QUICK_DETECTORS if quick else tuple(DETECTORS)
    while True:
        calibrant = names[(index + FAMILIES.index(family)) % len(names)]
        detector = detectors[(index + 2 * FAMILIES.index(family)) % len(detectors)]
        rows, cols, pixel = DETECTORS[detector][:3]
        g = dict(pixel1=pixel, pixel2=pixel, rot1=0.0, rot2=0.0, rot3=0.0,
                 distance=float(np.exp(rng.uniform(math.log(0.085), math.log(0.81)))),
                 wavelength=float(rng.uniform(0.3, 1.6)) * 1e-10)
        centre = (rows / 2 + rng.uniform(-60, 60), cols / 2 + rng.uniform(-60, 60))
        if family == "small tilt":
            g["rot1"], g["rot2"] = rng.uniform(-0.03, 0.03, 2)
        elif family == "large tilt":
            size, angle = rng.uniform(0.08, 0.25), rng.uniform(0, 2 * math.pi)
            g["rot1"], g["rot2"] = size * math.sin(angle), size * math.cos(angle)
        elif family == "beam at corner":
            g["rot1"], g["rot2"] = rng.uniform(-0.02, 0.02, 2)
            a, b = rng.uniform(40, 150, 2)
            corner = rng.integers(4)
            centre = (a if corner & 1 else rows - a, b if corner & 2 else cols - b)
        elif family == "beam off detector":
            g["rot1"], g["rot2"] = rng.uniform(-0.03, 0.03, 2)
            outside = rng.uniform(40, 300)
            along = rng.uniform(0.2, 0.8)
            side = rng.integers(4)
            centre = [(-outside, along * cols), (rows + outside, along * cols),
                      (along * rows, -outside), (along * rows, cols + outside)][side]
        elif family == "rot3":
            g["rot1"], g["rot2"] = rng.uniform(-0.1, 0.1, 2)
            g["rot3"] = float(rng.uniform(-1.0, 1.0))
        g["rot1"], g["rot2"] = float(g["rot1"]), float(g["rot2"])
        g["poni1"], g["poni2"] = (float(v) for v in poni_for_beam(g, centre))
        d_spacings = calibrants()[calibrant]
        corners_d1 = np.array([0, 0, rows - 1, rows - 1, rows / 2, 0, rows - 1, rows / 2], dtype=float)
        corners_d2 = np.array([0, cols - 1, 0, cols - 1, 0, cols / 2, cols / 2, cols - 1], dtype=float)
        edge = two_theta_map(g, corners_d1, corners_d2)[0]
        beam = beam_centre_px(g)
        low = 0.0 if (0 <= beam[0] < rows and 0 <= beam[1] < cols) else float(edge.min())
        angles = ring_angles(g["wavelength"], d_spacings)
        visible = angles[(angles > low) & (angles < min(float(edge.max()), 2.4))]
        # Five rings at least, and the first more than 12 px from the beam.
        first_px = g["distance"] * math.tan(visible[0]) / pixel if visible.size else 0.0
        if 5 <= visible.size <= 120 and first_px > 12:
            return dict(family=family, index=index, calibrant=calibrant, detector=detector, geometry=g,
                        noise=index % 2 == 0, clutter=index % 4 in (1, 2), d_spacings=d_spacings)


def render(case):
    rows, cols, pixel = DETECTORS[case["detector"]][:3]
    g = case["geometry"]
    rng = np.random.default_rng(77 + 1000 * FAMILIES.index(case["family"]) + case["index"])
    d1 = np.arange(rows, dtype=np.float64)[:, None]
    d2 = np.arange(cols, dtype=np.float64)[None, :]
    tth, chi = two_theta_map(g, d1, d2)
    sigma = 1.2 * pixel / g["distance"]  # about 1.2 px of 2θ near the beam
    image = np.zeros((rows, cols))
    for k, ring in enumerate(ring_angles(g["wavelength"], case["d_spacings"])):
        near = np.abs(tth - ring) < 6.0 * sigma
        if not near.any():
            continue
        strength = rng.uniform(0.2, 1.0) if rng.random() > 0.1 else 0.03
        if case["calibrant"] == "AgBh":
            strength *= 1.0 / (1.0 + 0.15 * k)
        radius_px = g["distance"] * math.tan(ring) / pixel
        bumps = max(8, round(2.0 * math.pi * radius_px / rng.uniform(8.0, 16.0)))
        phase = rng.uniform(0, 2 * math.pi, 2)
        c = chi[near]
        texture = (1.3 + np.cos(bumps * c + phase[0]) + 0.3 * np.cos(3 * c + phase[1])) / 2.6
        image[near] += 1000.0 * strength * np.exp(-((tth[near] - ring) ** 2) / (2.0 * sigma**2)) * texture
    if case["noise"]:
        image += 40.0 * np.exp(-tth / 0.3) + 5.0
        image = rng.poisson(np.maximum(image, 0.0)).astype(np.float64)
    else:
        image += rng.normal(0.0, 0.5, image.shape)
    if case["clutter"]:
        top = float(np.percentile(image, 99.9))
        for _ in range(5):  # single-crystal spots
            c1, c2 = rng.uniform(20, rows - 20), rng.uniform(20, cols - 20)
            r1, r2 = int(c1), int(c2)
            y, x = np.mgrid[r1 - 6:r1 + 7, r2 - 6:r2 + 7]
            image[r1 - 6:r1 + 7, r2 - 6:r2 + 7] += 3.0 * top * np.exp(-((y - c1) ** 2 + (x - c2) ** 2) / 4.5)
        hot = rng.integers(0, [rows, cols], size=(20, 2))
        image[hot[:, 0], hot[:, 1]] = 5.0 * top
        b1, b2 = beam_centre_px(g)
        if 0 <= b1 < rows and 0 <= b2 < cols:  # a beamstop and its arm to the nearest edge
            shadow = (d1 - b1) ** 2 + (d2 - b2) ** 2 < 25.0**2
            shadow = shadow | ((np.abs(d1 - b1) < 6) & (d2 >= b2)) if b2 > cols / 2 else shadow | (
                (np.abs(d1 - b1) < 6) & (d2 <= b2))
            image[shadow] *= 0.02
    image[gap_mask(case["detector"])] = -1.0
    return image


def errors(truth, poni):
    """Relative distance error, beam-centre error (px) and the larger tilt error (rad)."""
    g = dict(truth)
    g.update({k: poni[k] for k in ("distance", "poni1", "poni2", "rot1", "rot2", "rot3")})
    tb, rb = beam_centre_px(truth), beam_centre_px(g)
    return (abs(g["distance"] - truth["distance"]) / truth["distance"], math.hypot(tb[0] - rb[0], tb[1] - rb[1]),
            max(abs(g["rot1"] - truth["rot1"]), abs(g["rot2"] - truth["rot2"])))


def worst_pixel_px(truth, poni, shape, stride=8):
    """The largest 2θ difference between `poni` and the truth over the detector, in
    pixels (over the local gradient of the true 2θ), on a grid of every `stride`-th
    pixel and the last row and column."""
    rows, cols = shape
    d1 = np.unique(np.r_[np.arange(0, rows, stride), rows - 1]).astype(np.float64)[:, None]
    d2 = np.unique(np.r_[np.arange(0, cols, stride), cols - 1]).astype(np.float64)[None, :]
    difference = np.abs(two_theta_map(dict(truth, **poni), d1, d2)[0] - two_theta_map(truth, d1, d2)[0])
    return float(np.max(difference / gradient_px(truth, d1, d2, 0.5)))


def best_refinement(kestoral, truth, peaks, calibrant, d_spacings):
    """The best geometry the peaks allow: every peak within 1 px of a ring under the
    truth, on that ring, refined from the truth as auto_calibrate refines (Huber loss
    2e-3 rad, wavelength fixed). None when the refinement is refused."""
    if not peaks:
        return None
    px, ring = ring_distances(truth, peaks, d_spacings)
    keep = px <= 1.0
    p = np.asarray(peaks, dtype=np.float64)[keep]
    points = kestoral.CalibrationPoints()
    points.extend(p[:, 0].tolist(), p[:, 1].tolist(), [int(k) for k in ring[keep]])
    try:
        return kestoral.refine(truth, points, calibrant, loss={"type": "huber", "c": 2e-3}, max_iter=200).poni
    except ValueError:
        return None


def judge(truth, poni):
    distance, beam, tilt = errors(truth, poni)
    return distance <= 1e-3 and beam <= 0.5 and tilt <= 1e-3


def run_case(kestoral, case, study, repeat=1):
    image = render(case)
    calibrant = kestoral.Calibrant.from_d_spacings(case["calibrant"], case["d_spacings"])
    g = case["geometry"]
    seconds = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        peaks = kestoral.find_peaks_image(image)
        try:
            result = kestoral.auto_calibrate(peaks, calibrant, g["wavelength"], g["pixel1"], g["pixel2"],
                                             method="auto")
            outcome, poni = None, result.poni
        except ValueError as error:
            outcome, poni = str(error), None
        seconds = min(seconds, time.perf_counter() - start)
    row = dict(family=case["family"], index=case["index"], calibrant=case["calibrant"], detector=case["detector"],
               noise=case["noise"], clutter=case["clutter"], peaks=len(peaks), seconds=seconds,
               pixels=image.size, truth_stats=verification(g, peaks, case["d_spacings"]))
    shape = image.shape
    best = best_refinement(kestoral, g, peaks, calibrant, case["d_spacings"])
    row["best_px"] = None if best is None else worst_pixel_px(g, best, shape)
    if poni is None:
        row.update(verdict="refused", message=outcome)
    else:
        row.update(verdict="right" if judge(g, poni) else "wrong", stats=verification(dict(g, **poni), peaks,
                                                                                     case["d_spacings"]),
                   worst_px=worst_pixel_px(g, poni, shape))
    if study:
        permissive = dict(min_explained=0.0, max_rms_px=1e300)
        row["methods"] = {}
        for method in ("radial", "ransac", "grid"):
            try:
                r = kestoral.auto_calibrate(peaks, calibrant, g["wavelength"], g["pixel1"], g["pixel2"],
                                            method=method, **permissive)
                row["methods"][method] = ("right" if judge(g, r.poni) else "wrong", round(r.explained_fraction, 3),
                                          round(r.rms_px, 3), tuple(float(f"{e:.1e}") for e in errors(g, r.poni)))
            except ValueError as error:
                row["methods"][method] = ("refused", str(error))
    return row


def cases(quick, per_family):
    for family in FAMILIES:
        for index in range(per_family):
            yield sample_case(family, index, quick)


def excess_px(row):
    """How far the returned geometry's worst pixel lies beyond the best refinement's."""
    return row["worst_px"] - (row["best_px"] if row["best_px"] is not None else 0.0)


def table(rows):
    lines = [f"{'family':18s} {'right':>5s} {'wrong':>5s} {'refused':>7s}   worst-pixel error of the returned "
             "geometries (px): median, max; best refinement's median; largest excess over the best"]
    for family in FAMILIES + ("all",):
        chosen = [r for r in rows if family in ("all", r["family"])]
        counts = [sum(r["verdict"] == v for r in chosen) for v in ("right", "wrong", "refused")]
        line = f"{family:18s} {counts[0]:5d} {counts[1]:5d} {counts[2]:7d}"
        returned = [r for r in chosen if "worst_px" in r]
        if returned:
            worst = [r["worst_px"] for r in returned]
            best = [r["best_px"] for r in returned if r["best_px"] is not None]
            line += (f"   {statistics.median(worst):6.3f} {max(worst):7.3f}   "
                     f"{statistics.median(best) if best else math.nan:6.3f}   {max(map(excess_px, returned)):+7.3f}")
        lines.append(line)
    large = [r["seconds"] for r in rows if r["pixels"] >= LARGE]
    if large:
        lines.append(f"median find_peaks_image + auto_calibrate('auto') at ~2048²: {statistics.median(large):.2f} s "
                     f"over {len(large)} images")
    lines.append(f"median over all images: {statistics.median(r['seconds'] for r in rows):.2f} s")
    return "\n".join(lines)


def comparison(rows, path):
    """The images whose verdict changed since the run in `path`, and those whose
    worst-pixel error changed by more than 0.01 px."""
    with open(path) as earlier_file:
        earlier = {(r["family"], r["index"]): r for r in json.load(earlier_file)}
    lines = ["== changes since " + path]
    for row in rows:
        before = earlier.get((row["family"], row["index"]))
        if before is None:
            continue
        key = f"{row['family']:18s} {row['index']:2d} {row['calibrant']:8s}"
        if before["verdict"] != row["verdict"]:
            lines.append(f"{key} {before['verdict']} -> {row['verdict']} {row.get('message', '')}")
        elif "worst_px" in row and "worst_px" in before and abs(before["worst_px"] - row["worst_px"]) > 0.01:
            lines.append(f"{key} worst pixel {before['worst_px']:.3f} -> {row['worst_px']:.3f} px "
                         f"(best {row['best_px']:.3f})")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="two small detectors, two images per family")
    parser.add_argument("--per-family", type=int, default=None)
    parser.add_argument("--study", action="store_true")
    parser.add_argument("--json", default=None, help="write every row to this file")
    parser.add_argument("--repeat", type=int, default=1, help="time the best of this many runs")
    parser.add_argument("--large", action="store_true", help="only the images of about 2048 x 2048 px")
    parser.add_argument("--compare", default=None, help="a --json file of an earlier run: list what changed")
    args = parser.parse_args(argv)
    import kestoral

    per_family = args.per_family or (2 if args.quick else 12)
    print(f"== calibration matrix: {per_family} images x {len(FAMILIES)} families"
          f"{' (quick)' if args.quick else ''}", flush=True)
    rows = []
    for case in cases(args.quick, per_family):
        rows_, cols_ = DETECTORS[case["detector"]][:2]
        if args.large and rows_ * cols_ < LARGE:
            continue
        row = run_case(kestoral, case, args.study, args.repeat)
        rows.append(row)
        stats = row.get("stats")
        worst = "" if stats is None else f"worst {row['worst_px']:.3f} px"
        best = "" if row["best_px"] is None else f"best {row['best_px']:.3f} px"
        print(f"{row['family']:18s} {row['index']:2d} {row['calibrant']:8s} {row['detector']:8s} "
              f"noise={int(row['noise'])} clutter={int(row['clutter'])} peaks={row['peaks']:5d} "
              f"{row['seconds']:5.2f}s truth=({row['truth_stats'][0]:.3f}, {row['truth_stats'][1]:.2f}) "
              f"{row['verdict']:7s} {'' if stats is None else f'({stats[0]:.3f}, {stats[1]:.2f})'} "
              f"{worst} {best} {row.get('message', '')}", flush=True)
        if args.study:
            print("    " + "  ".join(f"{m}: {v}" for m, v in row["methods"].items()), flush=True)
    print(table(rows), flush=True)
    if args.compare:
        print(comparison(rows, args.compare), flush=True)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(rows, out, indent=1)
    return rows


if __name__ == "__main__":
    main(sys.argv[1:])
