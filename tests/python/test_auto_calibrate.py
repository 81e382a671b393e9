"""auto_calibrate end to end on exact ring points, its arguments, errors and result class."""
import math
import re

import pytest

import kestoral
from conftest import run_python
import numpy as np

from ring_points import detector_frame, exact_ring_points, ring_image, two_theta_of_points

WAVELENGTH = 1.0e-10
PIXEL = 1.0e-4
# A made-up simple cubic calibrant, a = 8 Å: d = a / sqrt(h² + k² + l²).
D_SPACINGS = [8.0 / math.sqrt(n) for n in (1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18)]
# A node of the default distance grid, so that the grid search can land on it.
GRID_DISTANCE = ((0.6 / 0.05) ** (1 / 13)) ** 8 * 0.05


def geometry(**changes):
    g = dict(pixel1=PIXEL, pixel2=PIXEL, distance=0.2, poni1=0.1024, poni2=0.1031,
             rot1=0.0, rot2=0.0, rot3=0.0, wavelength=WAVELENGTH)
    g.update(changes)
    return g


def ring_angles(rings):
    return [2.0 * math.asin(WAVELENGTH * 1e10 / (D_SPACINGS[k] + D_SPACINGS[k])) for k in rings]


def peaks_of(truth, rings, per_ring):
    return [p for ring in exact_ring_points(truth, ring_angles(rings), per_ring) for p in ring]


@pytest.fixture(scope="module")
def calibrant():
    return kestoral.Calibrant.from_d_spacings("cubic", D_SPACINGS)


def assert_recovers(result, truth, poni_px=0.01, rot=1e-4):
    poni = result.poni
    assert abs(poni["distance"] - truth["distance"]) / truth["distance"] < 1e-4
    assert abs(poni["poni1"] - truth["poni1"]) / PIXEL < poni_px
    assert abs(poni["poni2"] - truth["poni2"]) / PIXEL < poni_px
    assert abs(poni["rot1"] - truth["rot1"]) < rot
    assert abs(poni["rot2"] - truth["rot2"]) < rot
    assert result.rms_rad < 1e-6


@pytest.mark.parametrize("method", ["radial", "ransac", "grid", "auto"])
def test_every_method_recovers_a_perpendicular_detector(calibrant, method):
    truth = geometry(distance=GRID_DISTANCE)
    peaks = peaks_of(truth, range(8), 60)
    # The grid ranks by rings hit first: only rings that carry peaks may score.
    result = kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, method=method, grid_max_ring_index=8)
    assert_recovers(result, truth)
    assert result.n_identified_ellipses >= 3


# Rings at 2θ 0.31 to 0.42 rad; a detector leaning either way, and one leaning both ways.
@pytest.mark.parametrize("rot1, rot2", [(0.0, 0.35), (0.0, -0.35), (0.12, -0.2)])
def test_ransac_recovers_tilted_detectors(calibrant, rot1, rot2):
    truth = geometry(distance=0.1, rot1=rot1, rot2=rot2)
    rings = range(5, 10)
    assert 0.30 <= min(ring_angles(rings)) and max(ring_angles(rings)) <= 0.42
    result = kestoral.auto_calibrate(peaks_of(truth, rings, 90), calibrant, WAVELENGTH, PIXEL, PIXEL, method="ransac")
    assert_recovers(result, truth)


def beam_centre(g):
    """Where the direct beam meets the detector, in peak coordinates (rot3 = 0)."""
    x2 = -g["distance"] * math.tan(g["rot1"])
    x1 = g["distance"] * math.tan(g["rot2"]) / math.cos(g["rot1"])
    return (x1 + g["poni1"]) / g["pixel1"] - 0.5, (x2 + g["poni2"]) / g["pixel2"] - 0.5


def is_right(poni, truth):
    b, t = beam_centre(poni), beam_centre(truth)
    return (abs(poni["distance"] - truth["distance"]) <= 1e-3 * truth["distance"]
            and math.hypot(b[0] - t[0], b[1] - t[1]) <= 0.5
            and abs(poni["rot1"] - truth["rot1"]) <= 1e-3 and abs(poni["rot2"] - truth["rot2"]) <= 1e-3)


def add_clutter(image, rng):
    """Hot pixels and strong single-crystal spots, about 5 % of the peaks picked."""
    top = float(np.percentile(image, 99.9))
    for _ in range(4):
        c1, c2 = rng.uniform(20, image.shape[0] - 20), rng.uniform(20, image.shape[1] - 20)
        y, x = np.mgrid[0:image.shape[0], 0:image.shape[1]]
        image += 3.0 * top * np.exp(-((y - c1) ** 2 + (x - c2) ** 2) / 4.5)
    hot = rng.integers(0, image.shape, size=(25, 2))
    image[hot[:, 0], hot[:, 1]] = 5.0 * top


# Calibrant images, 640 x 640 px: flat, tilted, and tilted with clutter.
@pytest.mark.parametrize("rot1, rot2, clutter", [(0.0, 0.0, False), (0.02, -0.015, False), (-0.01, 0.025, True)])
def test_images_calibrate_to_a_verified_geometry(calibrant, rot1, rot2, clutter):
    truth = geometry(distance=0.09, poni1=0.0331, poni2=0.0308, rot1=rot1, rot2=rot2)
    image = ring_image(truth, (640, 640), ring_angles(range(11)))
    if clutter:
        add_clutter(image, np.random.default_rng(11))
    peaks = kestoral.find_peaks_image(image)
    result = kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, method="auto")
    assert is_right(result.poni, truth), result.poni
    assert result.rms_px <= 0.5
    if clutter:
        assert 0.9 <= result.explained_fraction < 0.98
    else:
        assert result.explained_fraction >= 0.98
    assert f"explained_fraction={result.explained_fraction:.3f}, rms_px={result.rms_px:.3f})" in repr(result)


def test_a_wrong_geometry_is_refused(calibrant):
    # RANSAC misnames the five rings of a steeply tilted detector. Neither start explains
    # the peaks, nor does the polish of the first, which is the one reported. The
    # mirrored start fits one ring of five exactly: it replaces the first only once it
    # passes.
    truth = geometry(distance=0.15, rot2=0.35)
    peaks = peaks_of(truth, range(5, 10), 90)
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, method="ransac")
    assert str(caught.value) == "calibration not verified: 18.4% of peaks within 1 px of a calibrant ring, rms 0.90 px"
    wrong = kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, method="ransac", min_explained=0.2)
    assert not is_right(wrong.poni, truth)
    assert wrong.explained_fraction == 0.2 and wrong.rms_px < 0.01
    # Every run of "auto" is checked: none of them is right here. The refusal is the
    # closest run's, though the grid, which runs last, explains a few peaks only.
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, method="auto")
    assert str(caught.value) == ("calibration not verified: 18.4% of peaks within 1 px of a calibrant ring, rms 0.90 px "
                                 "(best run: ransac; below min_explained 0.85, above max_rms_px 0.5)")


def jittered(truth, rings, per_ring, px):
    """Ring points of a perpendicular detector moved `px` alternately out and in along
    the ray from the beam centre: all within 1 px of their ring, at an rms of `px`."""
    c1, c2 = truth["poni1"] / PIXEL - 0.5, truth["poni2"] / PIXEL - 0.5
    moved = []
    for i, (d1, d2) in enumerate(peaks_of(truth, rings, per_ring)):
        step = (px if i % 2 else -px) / math.hypot(d1 - c1, d2 - c2)
        moved.append((d1 + (d1 - c1) * step, d2 + (d2 - c2) * step))
    return moved


def test_auto_refusal_names_the_run_that_came_closest(calibrant):
    # The radial run finds the detector and is refused for an rms just over the limit;
    # the grid, the last run, lands far off.
    truth = geometry()
    peaks = jittered(truth, range(8), 60, 0.55)
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, method="grid")
    assert float(re.match(r"calibration not verified: ([\d.]+)%", str(caught.value))[1]) < 10
    near = "calibration not verified: 100.0% of peaks within 1 px of a calibrant ring, rms 0.55 px"
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, method="radial")
    assert str(caught.value) == near
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, method="auto")
    assert str(caught.value) == near + " (best run: radial; above max_rms_px 0.5)"
    # The limit named is the one to loosen.
    result = kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, method="auto", max_rms_px=0.6)
    assert is_right(result.poni, truth)


def test_auto_without_a_run_reaching_verification_reports_the_last_error(calibrant):
    # Two peaks: no ring centre or ellipse for radial and ransac, nothing the grid can refine.
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate([(10.0, 20.0), (30.0, 5.0)], calibrant, WAVELENGTH, PIXEL, PIXEL, method="auto")
    assert str(caught.value) == "could not confidently assign ellipses to calibrant rings"


@pytest.mark.parametrize("method", ["radial", "ransac", "auto"])
def test_a_fit_pulled_aside_by_a_neighbours_peaks_is_refitted(calibrant, method):
    # Half a ring of stray peaks 3 px outside ring 1 falls inside that ring's band: the
    # fit to the identified rings leans towards them by pixels and milliradians while
    # still explaining 92 % of the peaks. The refit to the peaks within 1 px of a ring
    # finds the detector exactly.
    truth = geometry()
    outer = math.atan(math.tan(ring_angles([1])[0]) + 3 * PIXEL / truth["distance"])
    beam_row = truth["poni1"] / PIXEL - 0.5
    stray = [p for p in exact_ring_points(truth, [outer], 80)[0] if p[0] > beam_row]
    result = kestoral.auto_calibrate(peaks_of(truth, range(8), 60) + stray, calibrant, WAVELENGTH, PIXEL, PIXEL,
                                     method=method)
    assert_recovers(result, truth)
    assert result.explained_fraction == 480 / 520 and result.rms_px < 1e-3


# Corundum-type rings (Å), many of them close: the first 25, down to 1.25 Å.
CLOSE_RINGS = [4.096534, 3.631895, 2.665959, 2.48035, 2.297995, 2.2665, 2.175911, 2.12174, 2.048267, 1.815948,
               1.770139, 1.685712, 1.673162, 1.612317, 1.580638, 1.57936, 1.465227, 1.440844, 1.432031, 1.394202,
               1.365511, 1.33298, 1.296496, 1.290412, 1.245886]


def uneven_ring_image(g, shape, d_spacings, seed):
    """Rings of random strength, broken into bumps of random spacing, on an air-scatter
    background with counting noise: two close rings of unequal strength move the
    picked peaks between them."""
    rng = np.random.default_rng(seed)
    e1, e2, origin = detector_frame(g)
    x1 = (np.arange(shape[0], dtype=np.float64)[:, None] + 0.5) * g["pixel1"] - g["poni1"]
    x2 = (np.arange(shape[1], dtype=np.float64)[None, :] + 0.5) * g["pixel2"] - g["poni2"]
    t = [x1 * e1[i] + x2 * e2[i] + origin[i] for i in range(3)]
    tth, chi = np.arctan2(np.hypot(t[0], t[1]), t[2]), np.arctan2(t[1], t[0])
    sigma = 1.2 * g["pixel1"] / g["distance"]
    image = np.zeros(shape)
    for d in d_spacings:
        ring = 2.0 * math.asin(g["wavelength"] * 1e10 / (2.0 * d))
        near = np.abs(tth - ring) < 6.0 * sigma
        if not near.any():
            continue
        strength = rng.uniform(0.2, 1.0) if rng.random() > 0.1 else 0.03
        bumps = max(8, round(2.0 * math.pi * g["distance"] * math.tan(ring) / g["pixel1"] / rng.uniform(8.0, 16.0)))
        phase = rng.uniform(0, 2 * math.pi, 2)
        c = chi[near]
        texture = (1.3 + np.cos(bumps * c + phase[0]) + 0.3 * np.cos(3 * c + phase[1])) / 2.6
        image[near] += 1000.0 * strength * np.exp(-((tth[near] - ring) ** 2) / (2.0 * sigma**2)) * texture
    return rng.poisson(np.maximum(image + 40.0 * np.exp(-tth / 0.3) + 5.0, 0.0)).astype(np.float64)


def test_the_answer_is_polished_onto_the_peaks_it_explains():
    # The identified ellipses of these close rings take in their neighbours' peaks: the
    # radial detector's answer leans 12 mrad and 0.7 px off and still explains 95.5 % of
    # the peaks at 0.46 px; the ransac one is 0.03 px and 0.6 mrad off. Refined again on
    # every peak near one ring only, under the answer and then under each refinement,
    # both find the detector.
    truth = dict(pixel1=172e-6, pixel2=172e-6, distance=0.24845587584266443, poni1=0.03700746238569636,
                 poni2=0.0556771935134182, rot1=0.021110036158929465, rot2=0.023093577244611807, rot3=0.0,
                 wavelength=5.225390206182088e-11)
    image = uneven_ring_image(truth, (640, 640), CLOSE_RINGS, seed=105)
    peaks = kestoral.find_peaks_image(image)
    calibrant = kestoral.Calibrant.from_d_spacings("close", CLOSE_RINGS)
    for method in ("radial", "auto"):
        result = kestoral.auto_calibrate(peaks, calibrant, truth["wavelength"], 172e-6, 172e-6, method=method)
        poni = result.poni
        assert abs(poni["distance"] - truth["distance"]) < 1e-5 * truth["distance"]
        (b1, b2), (t1, t2) = beam_centre(poni), beam_centre(truth)
        assert math.hypot(b1 - t1, b2 - t2) < 0.02
        assert max(abs(poni["rot1"] - truth["rot1"]), abs(poni["rot2"] - truth["rot2"])) < 2e-4
        assert (result.explained_fraction, round(result.rms_px, 2)) == (1.0, 0.09)


def test_results_do_not_depend_on_the_thread_count():
    code = (
        "import kestoral\n"
        "from test_auto_calibrate import geometry, peaks_of, D_SPACINGS, WAVELENGTH, PIXEL\n"
        "cal = kestoral.Calibrant.from_d_spacings('cubic', D_SPACINGS)\n"
        "peaks = peaks_of(geometry(distance=0.15, rot1=0.01, rot2=-0.02), range(8), 60)\n"
        "r = kestoral.auto_calibrate(peaks, cal, WAVELENGTH, PIXEL, PIXEL, method='auto')\n"
        "print(kestoral.rayon_num_threads(), repr(r), r.chi2.hex(), sorted(r.poni.items()))\n"
    )
    outputs = []
    for threads in ("1", "4"):
        done = run_python(code, {"RAYON_NUM_THREADS": threads, "PYTHONPATH": _test_path()})
        assert done.returncode == 0, done.stderr
        size, rest = done.stdout.split(" ", 1)
        assert size == threads
        outputs.append(rest)
    assert outputs[0] == outputs[1]


def _test_path():
    import os
    import pathlib

    return os.pathsep.join([str(pathlib.Path(__file__).parent), os.environ.get("PYTHONPATH", "")])


@pytest.mark.parametrize("method", ["radial", "ransac", "grid", "auto", "RADIAL", "Grid"])
def test_empty_peaks_detect_no_ellipses(calibrant, method):
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate([], calibrant, WAVELENGTH, PIXEL, PIXEL, method=method)
    assert str(caught.value) == "no ellipses detected by RANSAC"


def test_refinement_failure_is_prefixed(calibrant):
    # One ring of five points identified on its own: five control points for six free parameters.
    peaks = peaks_of(geometry(), [3], 5)
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, method="ransac", ransac_min_inliers=5,
                                min_matches=1)
    assert str(caught.value) == "refinement failed: underdetermined: 5 effective points < 6 free parameters"


@pytest.mark.parametrize("method, fix, message", [
    ("fast", None, "unknown method 'fast'; valid: 'radial' (default), 'ransac', 'grid', or 'auto'"),
    ("FAST", ["nope"], "unknown method 'fast'; valid: 'radial' (default), 'ransac', 'grid', or 'auto'"),
    ("radial", ["nope"], "unknown parameter 'nope' in fix list"),
    ("fa\0st", None, "unknown method 'fa\0st'; valid: 'radial' (default), 'ransac', 'grid', or 'auto'"),
    ("radial", ["no\0pe"], "unknown parameter 'no\0pe' in fix list"),
])
def test_method_and_fix_errors(calibrant, method, fix, message):
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate([(1.0, 2.0)], calibrant, WAVELENGTH, PIXEL, PIXEL, method=method, fix=fix)
    assert str(caught.value) == message


@pytest.mark.parametrize("changes, kind, argument", [
    ({"peaks": "ab"}, TypeError, "peaks"),
    ({"peaks": [[1.0, 2.0]]}, TypeError, "peaks"),
    ({"calibrant": D_SPACINGS}, TypeError, "calibrant"),
    ({"method": None}, TypeError, "method"),
    ({"ransac_max_axis_ratio": None}, TypeError, "ransac_max_axis_ratio"),
    ({"grid_top_k": -1}, OverflowError, "grid_top_k"),
    ({"rng_seed": 2**64}, OverflowError, "rng_seed"),
    ({"fix": ("rot3",)}, TypeError, "fix"),
    ({"fix": ["rot3", 3]}, TypeError, "fix"),
    ({"huber_c": "x"}, TypeError, "huber_c"),
])
def test_argument_conversion_errors(calibrant, changes, kind, argument):
    arguments = dict(peaks=[(1.0, 2.0)], calibrant=calibrant, wavelength=WAVELENGTH, pixel1=PIXEL, pixel2=PIXEL)
    arguments.update(changes)
    with pytest.raises(kind) as caught:
        kestoral.auto_calibrate(**arguments)
    assert caught.value.__notes__ == [f"while processing '{argument}'"]


@pytest.mark.parametrize("peaks, method, message", [
    ([(1.0, 2.0), (3.0, math.nan)], "radial", "peak 1 has a non-finite coordinate: d2 = nan"),
    ([(-math.inf, 2.0)], "grid", "peak 0 has a non-finite coordinate: d1 = -inf"),
    ([(1.0, 2.0)] * 40 + [(math.inf, math.nan)], "auto", "peak 40 has a non-finite coordinate: d1 = inf"),
])
def test_non_finite_peaks_are_refused(calibrant, peaks, method, message):
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, method=method)
    assert str(caught.value) == message


TOO_LARGE_GRIDS = [
    ("grid", (2**64 - 1, 1, 1), "18446744073709551615"),
    ("auto", (2**32 + 1, 0, 1), "4294967297"),
    ("grid", (14, 2**16, 2), "240518168576"),
    ("Grid", (14, 2**32, 5), str(14 * 2**64 * 25)),  # beyond 64 bits
]


@pytest.mark.parametrize("method, steps, count", TOO_LARGE_GRIDS)
def test_grids_beyond_the_bound_are_refused_with_their_count(calibrant, method, steps, count):
    distances, tilts, offsets = steps
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate(peaks_of(geometry(), range(4), 60), calibrant, WAVELENGTH, PIXEL, PIXEL,
                                method=method, grid_distance_steps=distances, grid_rot_steps=tilts,
                                grid_poni_steps=offsets)
    assert str(caught.value) == (
        f"the grid has {count} candidates ({distances} distances × {max(tilts, 1)}² tilts × {offsets}² offsets); "
        "at most 4294967296 can be searched")


def test_detectors_without_the_grid_ignore_its_size(calibrant):
    for method in ["radial", "ransac"]:
        with pytest.raises(ValueError, match="^no ellipses detected by RANSAC$"):
            kestoral.auto_calibrate([], calibrant, WAVELENGTH, PIXEL, PIXEL, method=method, grid_rot_steps=2**40)


@pytest.mark.parametrize("changes, message", [
    ({"min_explained": -0.1}, "min_explained must be between 0 and 1, got -0.1"),
    ({"min_explained": 1.5}, "min_explained must be between 0 and 1, got 1.5"),
    ({"min_explained": math.nan}, "min_explained must be between 0 and 1, got NaN"),
    ({"max_rms_px": 0}, "max_rms_px must be positive and finite, got 0"),
    ({"max_rms_px": -1.0}, "max_rms_px must be positive and finite, got -1"),
    ({"max_rms_px": math.inf}, "max_rms_px must be positive and finite, got inf"),
    ({"max_rms_px": math.nan}, "max_rms_px must be positive and finite, got NaN"),
    ({"wavelength": 0.0}, "wavelength must be positive and finite"),
    ({"wavelength": math.nan}, "wavelength must be positive and finite"),
    ({"pixel1": 0.0}, "pixel1 must be positive and finite"),
    ({"pixel1": -1e-4}, "pixel1 must be positive and finite"),
    ({"pixel2": math.inf}, "pixel2 must be positive and finite"),
])
def test_refused_values(calibrant, changes, message):
    arguments = dict(peaks=peaks_of(geometry(), range(4), 60), calibrant=calibrant, wavelength=WAVELENGTH,
                     pixel1=PIXEL, pixel2=PIXEL)
    arguments.update(changes)
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate(**arguments)
    assert str(caught.value) == message


def test_thresholds_are_keyword_only_numbers(calibrant):
    peaks = peaks_of(geometry(), range(4), 60)
    with pytest.raises(TypeError):
        kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, *([None] * 27), 0.9)
    with pytest.raises(TypeError) as caught:
        kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, max_rms_px="x")
    assert caught.value.__notes__ == ["while processing 'max_rms_px'"]
    # The edges of the range are accepted; exact points explain every peak.
    for least in (0, 1):
        result = kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, min_explained=least)
        assert result.explained_fraction == 1.0


def test_docstring():
    assert not kestoral.auto_calibrate.__doc__.endswith("\n")
    doc = kestoral.auto_calibrate.__doc__.splitlines()
    assert "* `min_explained`  - least fraction of the peaks within 1 px of a calibrant" in doc
    assert doc[:2] == ["End-to-end automatic calibration: peaks → ellipses → ring identity →",
                       "bootstrap PONI → L-M refine. No manual seeds, no geometry hint."]
    assert doc[-1] == "data (near-perpendicular detector, Huber loss for the bootstrap)."


def test_result_class(calibrant):
    with pytest.raises(TypeError):
        kestoral.AutoCalibrateResult()
    assert kestoral.AutoCalibrateResult.__doc__ in ("", None)
    assert kestoral.AutoCalibrateResult.bootstrap_ring_center_d1.__doc__.splitlines()[0] == (
        "Mean ring-center (d1, meters) used to initialise the bootstrap PONI.")
    truth = geometry()
    peaks = peaks_of(truth, range(4), 60)
    result = kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL)
    poni = result.poni
    assert list(poni) == ["pixel1", "pixel2", "distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength"]
    assert poni is not result.poni and poni == result.poni
    assert poni["wavelength"] == WAVELENGTH and poni["rot3"] == 0.0
    assert (result.explained_fraction, result.rms_px) == (1.0, pytest.approx(0.0, abs=1e-4))
    assert repr(result) == (f"AutoCalibrateResult(n_iter={result.n_iter}, rms_rad=0.000, "
                            f"detected={result.n_detected_ellipses}, identified={result.n_identified_ellipses}, "
                            f"explained_fraction=1.000, rms_px=0.000)")
    assert result.n_detected_ellipses == 4
    assert abs(result.bootstrap_distance - truth["distance"]) < 0.01
    assert abs(result.bootstrap_ring_center_d1 - truth["poni1"]) < 2 * PIXEL
    assert result.chi2 >= 0.0
    # A Huber threshold of 0 is taken as given: it weighs every inexact point to nothing.
    with pytest.raises(ValueError) as caught:
        kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, huber_c=0)
    assert str(caught.value) == "refinement failed: underdetermined: 0 effective points < 6 free parameters"
