"""auto_calibrate end to end on exact ring points, its arguments, errors and result class."""
import math

import pytest

import kestoral
from conftest import run_python
from ring_points import exact_ring_points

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
    ({"huber_c": "x"}, TypeError, "huber_c"),
])
def test_argument_conversion_errors(calibrant, changes, kind, argument):
    arguments = dict(peaks=[(1.0, 2.0)], calibrant=calibrant, wavelength=WAVELENGTH, pixel1=PIXEL, pixel2=PIXEL)
    arguments.update(changes)
    with pytest.raises(kind) as caught:
        kestoral.auto_calibrate(**arguments)
    assert caught.value.__notes__ == [f"while processing '{argument}'"]


def test_docstring():
    doc = kestoral.auto_calibrate.__doc__.splitlines()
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
