"""Module shape, the call frame's conventions, object release and the worker pool."""
import gc
import inspect
import sys
import threading

import numpy as np
import pytest

import kestoral
from conftest import run_python

FUNCTIONS = ["rayon_num_threads", "set_rayon_threads", "refine", "find_peaks_massif", "ransac_ellipses",
             "identify_rings", "find_peaks_image", "auto_calibrate", "estimate_ring_center"]
CLASSES = ["Integrator", "MultiIntegrator", "IntegrationResult", "BatchResult", "BatchIterator", "Calibrant",
           "CalibrationPoints", "CalibrationResult", "EllipseFit", "RansacEllipseResult", "RingIdResult",
           "AutoCalibrateResult"]


def test_all_lists_functions_then_classes_in_registration_order():
    names = kestoral.__all__
    functions = [n for n in names if callable(getattr(kestoral, n)) and not isinstance(getattr(kestoral, n), type)]
    classes = [n for n in names if isinstance(getattr(kestoral, n), type)]
    assert names == functions + classes
    assert [n for n in FUNCTIONS if n in functions] == functions
    assert [c for c in CLASSES if c in classes] == classes
    assert kestoral.__doc__ == ""


@pytest.mark.parametrize("name", ["Integrator", "IntegrationResult", "BatchResult", "BatchIterator", "Calibrant",
                                  "CalibrationPoints", "CalibrationResult", "EllipseFit", "RansacEllipseResult",
                                  "RingIdResult", "AutoCalibrateResult"])
def test_class_flags(name):
    cls = getattr(kestoral, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert not cls.__flags__ & (1 << 14)  # no cyclic garbage collection


def test_function_module_and_signatures():
    assert kestoral.rayon_num_threads.__module__ == "kestoral"
    assert str(inspect.signature(kestoral.set_rayon_threads)) == "(threads)"
    assert str(inspect.signature(kestoral.Integrator)) == (
        "(poni_path, method=None, polarization_factor=None, n_ss=None, unit=None, radial_range=None)"
    )
    assert kestoral.Integrator.__doc__ == ""
    assert str(inspect.signature(kestoral.Integrator.integrate1d)) == (
        "(self, /, image, n_points, errors=False, *, azimuthal_std=False)"
    )
    assert str(inspect.signature(kestoral.Integrator.from_poni_dict)) == (
        "(poni_dict, method=None, polarization_factor=None, n_ss=None, unit=None, radial_range=None)"
    )
    assert kestoral.Integrator.integrate2d.__doc__.splitlines()[0] == "Perform 2D integration."
    assert str(inspect.signature(kestoral.Integrator.batch1d)) == (
        "(self, /, images, n_points, errors=False, num_workers=None, num_threads=None, *, azimuthal_std=False)"
    )
    assert str(inspect.signature(kestoral.Integrator.batch2d)) == (
        "(self, /, tiff_paths, n_radial, n_azimuthal, errors=False, azimuthal_range=None, num_workers=None,"
        " num_threads=None)"
    )
    assert kestoral.Integrator.batch1d.__doc__.splitlines()[0] == "Perform batch 1D integration."
    assert kestoral.Integrator.batch2d.__doc__.splitlines()[0] == (
        "Perform batch 2D integration with unified result type."
    )
    assert str(inspect.signature(kestoral.BatchResult.is_ok)) == "(self, /)"
    methods = [name for name in vars(kestoral.Integrator) if not name.startswith("__")]
    assert methods[:9] == ["from_poni_dict", "integrate1d", "integrate2d", "set_method", "set_polarization_factor",
                           "set_unit", "set_mask", "clear_mask", "get_unit"]
    assert methods[9:13] == ["batch1d", "batch1d_iter", "batch2d", "batch2d_iter"]
    assert str(inspect.signature(kestoral.Integrator.batch1d_iter)) == (
        "(self, /, images, n_points, errors=False, num_workers=None, num_threads=None, *, azimuthal_std=False)"
    )
    assert str(inspect.signature(kestoral.Integrator.batch2d_iter)) == (
        "(self, /, images, n_radial, n_azimuthal, errors=False, azimuthal_range=None, num_workers=None,"
        " num_threads=None)"
    )
    assert kestoral.Integrator.batch1d_iter.__doc__.splitlines()[0] == "Perform streaming batch 1D integration."
    assert kestoral.Integrator.batch2d_iter.__doc__.splitlines()[0] == "Perform streaming batch 2D integration."
    assert kestoral.refine.__text_signature__ == (
        "(start, points, calibrant, fix=None, loss=None, auto_assign=False, assign_tol=0.05, max_iter=100, tol=1e-9)"
    )


@pytest.mark.parametrize("method", ["batch2d", "batch2d_iter"])
def test_batch2d_documents_the_azimuthal_pair_as_it_behaves(method):
    doc = getattr(kestoral.Integrator, method).__doc__
    assert "(min, max)" not in doc and "# 0 to pi/2" not in doc
    assert "centre of the first azimuthal bin, bin width" in doc


def test_batch_iterator_class():
    cls = kestoral.BatchIterator
    assert cls.__doc__.splitlines()[0] == "Iterator for streaming batch integration results."
    assert cls.total.__doc__ == "Get the total number of files being processed."
    assert cls.completed.__doc__ == "Get the number of files processed so far."
    assert cls.progress.__doc__ == (
        "Get the progress as a fraction (0.0 to 1.0).\n\nReturns None when the total is unknown (e.g., generator input)."
    )


SIGNATURES = [
    ("find_peaks_massif", "(image, seed, valley_size=None, max_peaks=200, dedup_dist=1.0)"),
    ("find_peaks_image", "(image, valley_size=None, threshold_factor=3.0, max_peaks=5000)"),
    ("estimate_ring_center",
     "(peaks, max_trials=500, radial_bin_width=4.0, top_k_bins=10, max_radius_px=5000.0, rng_seed=13739370787864702989)"),
    ("Calibrant.from_file", "(path)"),
    ("Calibrant.from_d_spacings", "(name, d_spacings)"),
    ("Calibrant.n_rings", "(self, /)"),
    ("Calibrant.two_theta_rad", "(self, /, wavelength_m)"),
    ("EllipseFit.distance", "(self, /, point)"),
    ("CalibrationPoints", "()"),
    ("CalibrationPoints.add", "(self, /, d1, d2, ring=None)"),
    ("CalibrationPoints.extend", "(self, /, d1, d2, ring)"),
    ("CalibrationPoints.clear", "(self, /)"),
    ("ransac_ellipses",
     "(points, inlier_threshold=1.5, min_inliers=10, max_iterations=2000, max_ellipses=12, max_axis_ratio=None, "
     "dedupe_center_dist=5.0, dedupe_size_rel=0.02, rng_seed=13907096686470247510)"),
    ("identify_rings", "(ellipses, calibrant, wavelength, ratio_tolerance=0.02, max_anchor_ring=8, min_matches=3)"),
    ("RansacEllipseResult.inlier_mask", "(self, /)"),
    ("RansacEllipseResult.n_ellipses", "(self, /)"),
    ("auto_calibrate",
     "(peaks, calibrant, wavelength, pixel1, pixel2, method='radial', ransac_inlier_threshold=1.5, ransac_min_inliers=10, "
     "ransac_max_iterations=2000, ransac_max_ellipses=12, ransac_max_axis_ratio=1.2, ransac_dedupe_center_dist=5.0, "
     "ransac_dedupe_size_rel=0.02, ratio_tolerance=0.03, min_matches=3, center_consistency_px=30.0, "
     "grid_distance_min=0.05, grid_distance_max=0.6, grid_distance_steps=14, grid_rot_max_deg=60.0, grid_rot_steps=13, "
     "grid_poni_search_radius_px=200.0, grid_poni_steps=5, grid_tolerance_rad=0.008, grid_max_peaks=400, "
     "grid_max_ring_index=12, grid_top_k=8, fix=None, huber_c=0.002, max_iter=200, tol=1e-09, "
     "rng_seed=13907096686470247510, *, min_explained=0.85, max_rms_px=0.5)"),
]


@pytest.mark.parametrize("name, signature", SIGNATURES)
def test_calibration_signatures(name, signature):
    obj = kestoral
    for part in name.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == signature
    if "." not in name and not isinstance(obj, type):
        assert obj.__module__ == "kestoral"


def test_calibration_docstrings():
    assert kestoral.Calibrant.__doc__ == "" and kestoral.EllipseFit.__doc__ == ""
    assert kestoral.Calibrant.from_d_spacings.__doc__ == "Build from an explicit list of d-spacings (Å)."
    assert kestoral.Calibrant.two_theta_rad.__doc__ == (
        "2θ (radians) for each ring at the given wavelength (meters). Rings\n"
        "outside the Bragg-physical range yield `None`."
    )
    assert kestoral.EllipseFit.conic.__doc__ == (
        "Conic coefficients `[A, B, C, D, E, F]` with the convention\n`A x² + B xy + C y² + D x + E y + F = 0`."
    )
    assert kestoral.estimate_ring_center.__doc__.splitlines()[-1] == "* `rng_seed`        — for reproducibility"
    assert "IMPORTANT: \"ring center\" is *not* the same as **PONI** (point of normal" in (
        kestoral.estimate_ring_center.__doc__.splitlines())
    assert kestoral.RansacEllipseResult.__doc__ == "" and kestoral.RingIdResult.__doc__ == ""
    assert kestoral.ransac_ellipses.__doc__.splitlines()[-1] == "* `rng_seed`          — for reproducibility"
    assert kestoral.identify_rings.__doc__.splitlines()[-1] == (
        "* `min_matches`      — minimum matched ellipses for `confident=True` (default 3)")
    assert kestoral.RansacEllipseResult.assignments.__doc__ == (
        "Per-input-point assignment: `Some(k)` = inlier of `ellipses[k]`,\n`None` = outlier rejected from every ellipse.")
    assert kestoral.RansacEllipseResult.n_ellipses.__doc__ is None
    assert kestoral.RingIdResult.confident.__doc__ == "True iff `n_matched >= min_matches`."


FUNCTION_DOCSTRINGS = [
    ("find_peaks_image",
     "Image-wide peak extraction without a seed. Returns sub-pixel\n"
     "`(d1, d2)` peak centers for every above-background blob.\n\n"
     "# Arguments\n"
     "* `image`            — 2D `float64` numpy array\n"
     "* `valley_size`      — Gaussian σ (px) of the background filter (adaptive default when `None`)\n"
     "* `threshold_factor` — pixels flagged as foreground when value exceeds\n"
     "`mean + threshold_factor · std` of the residual (default 3.0)\n"
     "* `max_peaks`        — cap on returned peaks (default 5000)"),
    ("refine",
     "Refine detector geometry from picked control points and a known calibrant.\n\n"
     "# Arguments\n"
     "* `start` - starting guess: either a `kestoral.Integrator` (its PONI is used) or\n"
     "a PONI dict.\n"
     "* `points` - a `CalibrationPoints`.\n"
     "* `calibrant` - a `Calibrant`.\n"
     "* `fix` - list of parameter names to lock (default: `['wavelength']`).\n"
     "Valid names: `distance`, `poni1`, `poni2`, `rot1`, `rot2`, `rot3`, `wavelength`.\n"
     "* `loss` - `'l2'` (default), `'huber'`, or `{type:'huber', c:<rad>}`.\n"
     "* `auto_assign` - assign unassigned points to nearest predicted ring each iteration.\n"
     "* `assign_tol` - auto-assignment tolerance in rad of 2θ (default 0.05).\n"
     "* `max_iter` - L-M iterations (default 100).\n"
     "* `tol` - relative cost tolerance for convergence (default 1e-9).\n\n"
     "Returns a `CalibrationResult`."),
]


@pytest.mark.parametrize("name, doc", FUNCTION_DOCSTRINGS)
def test_function_docstrings(name, doc):
    assert getattr(kestoral, name).__doc__ == doc


@pytest.mark.parametrize("cls", ["IntegrationResult", "BatchResult", "BatchIterator", "Calibrant", "CalibrationResult",
                                 "EllipseFit", "RansacEllipseResult", "RingIdResult", "AutoCalibrateResult"])
def test_classes_without_constructor_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        getattr(kestoral, cls)()


class Sneaky(str):
    """A str whose own lower() would turn any name into a valid one."""

    def lower(self):
        return "counting"


ARGUMENT_ERRORS = [
    (lambda ai, img: ai.integrate1d(), TypeError,
     "Integrator.integrate1d() missing 2 required positional arguments: 'image' and 'n_points'", None),
    (lambda ai, img: ai.integrate1d(img, 4, False, True), TypeError,
     "Integrator.integrate1d() takes from 2 to 3 positional arguments but 4 were given", None),
    (lambda ai, img: kestoral.set_rayon_threads(1, 2), TypeError,
     "set_rayon_threads() takes 1 positional arguments but 2 were given", None),
    (lambda ai, img: ai.set_unit(unit="2th_deg", units="x"), TypeError,
     "Integrator.set_unit() got an unexpected keyword argument 'units'", None),
    (lambda ai, img: ai.set_unit("2th_deg", unit="2th_deg"), TypeError,
     "Integrator.set_unit() got multiple values for argument 'unit'", None),
    (lambda ai, img: ai.integrate1d(img, 4, errors=1), TypeError,
     "'int' object is not an instance of 'bool'", "errors"),
    (lambda ai, img: ai.integrate1d(img, 4, errors=None), TypeError,
     "'None' is not an instance of 'bool'", "errors"),
    (lambda ai, img: ai.integrate1d(img, 4.0), TypeError, None, "n_points"),
    (lambda ai, img: ai.integrate1d(img, -1), OverflowError, None, "n_points"),
    (lambda ai, img: kestoral.set_rayon_threads(-1), OverflowError, None, "threads"),
    (lambda ai, img: ai.set_polarization_factor("a"), TypeError, None, "polarization_factor"),
    (lambda ai, img: ai.set_unit(3), TypeError, "'int' object is not an instance of 'str'", "unit"),
    (lambda ai, img: ai.integrate2d(img, 4, 4, azimuthal_range=[0, 1]), TypeError,
     "'list' object is not an instance of 'tuple'", "azimuthal_range"),
    (lambda ai, img: ai.integrate2d(img, 4, 4, azimuthal_range=(0, 1, 2)), ValueError,
     "expected tuple of length 2, but got tuple of length 3", "azimuthal_range"),
    (lambda ai, img: kestoral.Integrator.from_poni_dict([]), TypeError,
     "'list' object is not an instance of 'dict'", "poni_dict"),
    (lambda ai, img: kestoral.set_rayon_threads(**{"\udc80": 1}), TypeError,
     "set_rayon_threads() got an unexpected keyword argument '\\udc80'", None),
    (lambda ai, img: kestoral.Integrator.from_poni_dict({}, method=Sneaky("bogus")), ValueError,
     "Unknown integration method: bogus", None),
    (lambda ai, img: ai.set_unit(Sneaky("Q_A^-2")), ValueError,
     "Unknown radial unit: q_a^-2. Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1", None),
    (lambda ai, img: ai.batch1d([img], 4, num_workers=0.5), TypeError, None, "num_workers"),
    (lambda ai, img: ai.batch1d([img, "a.tif"], 4), TypeError, None, "images"),
    (lambda ai, img: ai.batch1d([img.astype(np.float32)], 4), TypeError, None, "images"),
    (lambda ai, img: ai.batch1d([np.zeros(4)], 4), TypeError, None, "images"),
    (lambda ai, img: ai.batch1d(["a.tif"], 4, azimuthal_std=1), TypeError,
     "'int' object is not an instance of 'bool'", "azimuthal_std"),
    (lambda ai, img: ai.batch2d("a.tif", 4, 4), TypeError, "Can't extract `str` to `Vec`", "tiff_paths"),
    (lambda ai, img: ai.batch2d([img], 4, 4), TypeError, "'ndarray' object is not an instance of 'str'",
     "tiff_paths"),
    (lambda ai, img: ai.batch2d([], 4, 4, azimuthal_range=(0, 1, 2)), ValueError,
     "expected tuple of length 2, but got tuple of length 3", "azimuthal_range"),
    (lambda ai, img: ai.batch2d([], 4, 4, False, None, 1, 1, 1), TypeError,
     "Integrator.batch2d() takes from 3 to 7 positional arguments but 8 were given", None),
    (lambda ai, img: ai.batch1d_iter(5, -1), OverflowError, None, "n_points"),  # before images is looked at
    (lambda ai, img: ai.batch1d_iter([img], 4, num_workers=0.5), TypeError, None, "num_workers"),
    (lambda ai, img: ai.batch2d_iter([img], 4, 4, azimuthal_range=[0, 1]), TypeError,
     "'list' object is not an instance of 'tuple'", "azimuthal_range"),
    (lambda ai, img: ai.batch2d_iter([img], 4), TypeError,
     "Integrator.batch2d_iter() missing 1 required positional argument: 'n_azimuthal'", None),
]


@pytest.mark.parametrize("call, kind, message, argument", ARGUMENT_ERRORS)
def test_argument_errors(integrator, call, kind, message, argument):
    img = np.zeros((4, 4))
    with pytest.raises(kind) as caught:
        call(integrator, img)
    if message is not None:
        assert str(caught.value) == message
    notes = getattr(caught.value, "__notes__", [])
    assert notes == ([f"while processing '{argument}'"] if argument else [])


class Boom(Exception):
    pass


class Raising:
    """A sequence whose own code raises `error`: its length, or its first item (with or without a length)."""

    def __init__(self, error, where):
        self.error, self.where = error, where
        if where == "item, no length":
            self.__class__ = RaisingWithoutLength

    def __len__(self):
        if self.where == "length":
            raise self.error
        return 3

    def __getitem__(self, i):
        if self.where == "length":
            raise IndexError(i)  # empty, to whoever passes over the failed length
        raise self.error


class RaisingWithoutLength(Raising):
    __len__ = None


def _calibrant():
    return kestoral.Calibrant.from_d_spacings("c", [2.0])


# Every list argument, with the name its note gives.
LIST_ARGUMENTS = {
    "batch1d": (lambda ai, seq: ai.batch1d(seq, 4), "images"),
    "batch2d": (lambda ai, seq: ai.batch2d(seq, 4, 4), "tiff_paths"),
    "MultiIntegrator": (lambda ai, seq: kestoral.MultiIntegrator(seq), "integrators"),
    "multi integrate1d": (lambda ai, seq: _multi().integrate1d(seq, 4), "images"),
    "multi batch1d sets": (lambda ai, seq: _multi().batch1d(seq, 4), "images"),
    "multi batch1d set": (lambda ai, seq: _multi().batch1d([seq], 4), "images"),
    "from_d_spacings": (lambda ai, seq: kestoral.Calibrant.from_d_spacings("c", seq), "d_spacings"),
    "ransac_ellipses": (lambda ai, seq: kestoral.ransac_ellipses(seq), "points"),
    "estimate_ring_center": (lambda ai, seq: kestoral.estimate_ring_center(seq), "peaks"),
    "identify_rings": (lambda ai, seq: kestoral.identify_rings(seq, _calibrant(), 1e-10), "ellipses"),
    "auto_calibrate": (lambda ai, seq: kestoral.auto_calibrate(seq, _calibrant(), 1e-10, 1e-4, 1e-4), "peaks"),
    "extend d1": (lambda ai, seq: kestoral.CalibrationPoints().extend(seq, [1.0], [0]), "d1"),
    "extend ring": (lambda ai, seq: kestoral.CalibrationPoints().extend([1.0], [2.0], seq), "ring"),
}


def _multi():
    return kestoral.MultiIntegrator([kestoral.Integrator.from_poni_dict({}, radial_range=(0.0, 0.1))])


@pytest.mark.parametrize("error_class", [Boom, KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("case", LIST_ARGUMENTS)
def test_what_the_callers_sequence_raises_passes_through_argument_reading(integrator, case, error_class):
    # Neither a conversion failure nor folded into one (BatchImageInput's TypeError).
    call, argument = LIST_ARGUMENTS[case]
    for where in ["length", "item", "item, no length"]:
        error = error_class("from the caller's sequence")
        with pytest.raises(error_class) as caught:
            call(integrator, Raising(error, where))
        assert caught.value is error, where
        assert error.__notes__ == [f"while processing '{argument}'"], where


@pytest.mark.parametrize("call", [lambda ai, seq: ai.batch1d_iter(seq, 4), lambda ai, seq: ai.batch2d_iter(seq, 4, 4)],
                         ids=["batch1d_iter", "batch2d_iter"])
def test_a_stream_passes_on_interrupts_met_while_sorting_its_images(integrator, call):
    class IterRaises:
        def __iter__(self):
            raise KeyboardInterrupt

    for images in [Raising(KeyboardInterrupt(), "length"), Raising(KeyboardInterrupt(), "item"), IterRaises()]:
        with pytest.raises(KeyboardInterrupt):
            call(integrator, images)
    # The sequence's other errors are its items' (the stream's own rule), and a
    # failing __iter__ means no usable form.
    assert [r.error for r in call(integrator, Raising(Boom("bad frame"), "item"))] == ["error: Boom: bad frame"]

    class IterFails:
        def __iter__(self):
            raise Boom

    with pytest.raises(ValueError, match="^images must be a list of file paths"):
        call(integrator, IterFails())


def test_numpy_bool_is_a_flag(integrator):
    with pytest.raises(ValueError, match="n_points must be positive"):
        integrator.integrate1d(np.zeros((2, 2)), 0, np.True_)


def test_shared_borrow_inside_exclusive_borrow(integrator):
    class Reentrant:
        def __float__(self):
            return integrator.get_unit()

    with pytest.raises(RuntimeError) as caught:
        integrator.set_polarization_factor(Reentrant())
    assert str(caught.value) == "Already mutably borrowed"
    integrator.set_polarization_factor(0.5)  # the borrow was released


def test_exclusive_borrow_inside_shared_borrow(integrator):
    class Reentrant:
        def __index__(self):
            integrator.set_unit("2th_deg")
            return 4

    with pytest.raises(RuntimeError) as caught:
        integrator.integrate1d(np.zeros((2, 2)), Reentrant())
    assert str(caught.value) == "Already borrowed"
    assert integrator.get_unit() == "2th_rad"


def _in_thread(work):
    outcome = {}

    def body():
        try:
            outcome["value"] = work()
        except Exception as error:  # noqa: BLE001 - the point: the fault is not an Exception
            outcome["exception"] = error
        except BaseException as error:
            outcome["base"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome


def test_call_from_foreign_thread_is_an_internal_fault(integrator):
    outcome = _in_thread(integrator.get_unit)
    fault = outcome["base"]
    assert type(fault).__name__ == "PanicException"
    assert not isinstance(fault, Exception)
    assert str(fault) == "kestoral::python::integrator::PyIntegrator is unsendable, but sent to another thread"


def test_drop_on_foreign_thread_is_reported_as_unraisable(poni_path, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report))
    holder = [kestoral.Integrator(poni_path)]
    _in_thread(holder.clear)
    gc.collect()
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, RuntimeError)
    assert str(reports[0].exc_value) == (
        "kestoral::python::integrator::PyIntegrator is unsendable, but is being dropped on another thread"
    )


def test_dropping_integrators_keeps_class_refcount_flat(poni_path):
    def make(count):
        for _ in range(count):
            kestoral.Integrator(poni_path)

    make(10)  # the interpreter's call-site caches settle first
    before = sys.getrefcount(kestoral.Integrator)
    make(1000)
    after = sys.getrefcount(kestoral.Integrator)
    assert after == before


POOL_CASES = [
    ("kestoral.set_rayon_threads(3)", {}, 3),
    ("kestoral.set_rayon_threads(0)", {"RAYON_NUM_THREADS": "5"}, 5),
    ("kestoral.set_rayon_threads(0)", {"RAYON_NUM_THREADS": "0"}, "cpus"),
    ("kestoral.set_rayon_threads(0)", {"RAYON_NUM_THREADS": "many"}, "cpus"),
    ("pass", {"RAYON_NUM_THREADS": "+4"}, 4),
    ("pass", {"RAYON_NUM_THREADS": " 4", "RAYON_RS_NUM_CPUS": "6"}, 6),
    ("pass", {"RAYON_NUM_THREADS": "-4", "RAYON_RS_NUM_CPUS": "0"}, "cpus"),
    ("pass", {"RAYON_NUM_THREADS": "18446744073709551616", "RAYON_RS_NUM_CPUS": "2"}, 2),
    ("kestoral.set_rayon_threads(100000)", {}, 65535),
    # Setters before any integration have no per-pixel work and leave the pool unmade.
    ("a = kestoral.Integrator.from_poni_dict({'distance': 0.1, 'wavelength': 1e-10}); a.set_unit('q_nm^-1');"
     " a.set_polarization_factor(0.5); a.set_polarization_factor(None); kestoral.set_rayon_threads(3)", {}, 3),
]


@pytest.mark.parametrize("setup, env, expected", POOL_CASES)
def test_pool_sizing(setup, env, expected):
    code = f"import os, kestoral\n{setup}\nprint(kestoral.rayon_num_threads(), os.process_cpu_count())"
    done = run_python(code, env)
    assert done.returncode == 0, done.stderr
    size, cpus = map(int, done.stdout.split())
    assert size == (cpus if expected == "cpus" else expected)


def test_pool_can_be_sized_only_once():
    code = (
        "import kestoral\n"
        "kestoral.rayon_num_threads()\n"
        "try:\n"
        "    kestoral.set_rayon_threads(2)\n"
        "except ValueError as e:\n"
        "    print(e)\n"
    )
    done = run_python(code)
    assert done.stdout.strip() == "Failed to set Rayon threads: The global thread pool has already been initialized."
