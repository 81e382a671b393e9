"""Module shape, the call frame's conventions, object release and the worker pool."""
import gc
import inspect
import sys
import threading

import numpy as np
import pytest

import kestoral
from conftest import run_python

FUNCTIONS = ["rayon_num_threads", "set_rayon_threads"]
CLASSES = ["Integrator", "MultiIntegrator", "IntegrationResult"]


def test_all_lists_functions_then_classes_in_registration_order():
    names = kestoral.__all__
    functions = [n for n in names if callable(getattr(kestoral, n)) and not isinstance(getattr(kestoral, n), type)]
    classes = [n for n in names if isinstance(getattr(kestoral, n), type)]
    assert names == functions + classes
    assert [n for n in FUNCTIONS if n in functions] == functions[: len([n for n in FUNCTIONS if n in functions])]
    assert [c for c in CLASSES if c in classes] == [c for c in classes if c in CLASSES]
    assert kestoral.__doc__ == ""


@pytest.mark.parametrize("name", ["Integrator", "IntegrationResult"])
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


def test_integration_result_cannot_be_instantiated():
    with pytest.raises(TypeError):
        kestoral.IntegrationResult()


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
