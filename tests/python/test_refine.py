"""Geometry refinement from Python: refine, CalibrationPoints and CalibrationResult."""
import math
import re
import threading

import pytest

import kestoral
from conftest import GEOMETRY

D_SPACINGS = [4.1569, 2.9394, 2.4, 2.0785, 1.859, 1.6971, 1.4697]
UNTILTED = {"pixel1": 1e-4, "pixel2": 1e-4, "distance": 0.1, "poni1": 0.05, "poni2": 0.05, "rot1": 0.0,
            "rot2": 0.0, "rot3": 0.0, "wavelength": 1e-10}
ALL_FIXED = ["distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength"]


@pytest.fixture
def calibrant():
    return kestoral.Calibrant.from_d_spacings("test", D_SPACINGS)


def points_of(d1, d2, ring):
    points = kestoral.CalibrationPoints()
    points.extend(d1, d2, ring)
    return points


def ring_circle(ring, n=12, geometry=UNTILTED):
    """Points of one ring of the untilted geometry, exact up to rounding."""
    tth = 2 * math.asin(geometry["wavelength"] * 1e10 / (2 * D_SPACINGS[ring]))
    radius = geometry["distance"] * math.tan(tth) / geometry["pixel1"]
    centre = geometry["poni1"] / geometry["pixel1"] - 0.5
    angles = [2 * math.pi * k / n for k in range(n)]
    return ([centre + radius * math.cos(a) for a in angles], [centre + radius * math.sin(a) for a in angles],
            [ring] * n)


def few_points():
    """Three rings, twelve points each: enough for six free parameters."""
    columns = [ring_circle(r) for r in (0, 1, 2)]
    return points_of(*(sum((c[i] for c in columns), []) for i in range(3)))


# ---- CalibrationPoints ----

def test_points_add_extend_clear_and_len():
    points = kestoral.CalibrationPoints()
    assert len(points) == 0
    points.add(10.5, 20.25)
    points.add(3, 4, ring=2)
    points.extend((1.0, 2.0), [3.0, 4.0], [None, 0])
    assert len(points) == 4
    points.clear()
    assert len(points) == 0


POINTS_ERRORS = [
    (lambda p: p.extend([1.0, 2.0], [1.0], [0, 0]), ValueError,
     "d1, d2, and ring lists must have the same length", None),
    (lambda p: p.extend("12", [1.0], [0]), TypeError, "Can't extract `str` to `Vec`", "d1"),
    (lambda p: p.extend([1.0], [1.0], None), TypeError, None, "ring"),
    (lambda p: p.extend([1.0], [1.0], "0"), TypeError, "Can't extract `str` to `Vec`", "ring"),
    (lambda p: p.extend([1.0], ["x"], [0]), TypeError, None, "d2"),
    (lambda p: p.extend([1.0], [1.0], [-1]), OverflowError, None, "ring"),
    (lambda p: p.add(1.0, None), TypeError, None, "d2"),
    (lambda p: p.add(1.0, 2.0, -3), OverflowError, None, "ring"),
    (lambda p: p.add(1.0, 2.0, 1.0), TypeError, None, "ring"),
    (lambda p: p.add(1.0), TypeError, "CalibrationPoints.add() missing 1 required positional argument: 'd2'", None),
    # A non-finite coordinate is refused by the index the point would have had.
    (lambda p: p.add(float("nan"), 2.0), ValueError, "control point 1 has a non-finite coordinate: d1 = nan", None),
    (lambda p: p.add(1.0, -math.inf, 0), ValueError, "control point 1 has a non-finite coordinate: d2 = -inf", None),
    (lambda p: p.extend([1.0, 2.0, math.inf], [1.0, math.nan, 3.0], [0, None, 1]), ValueError,
     "control point 2 has a non-finite coordinate: d2 = nan", None),
    (lambda p: p.extend((1.0, 2.0, math.inf), [1.0, 2.0, 3.0], [0, None, 1]), ValueError,
     "control point 3 has a non-finite coordinate: d1 = inf", None),
]


@pytest.mark.parametrize("call, kind, message, argument", POINTS_ERRORS)
def test_points_errors_leave_the_points_unchanged(call, kind, message, argument):
    points = points_of([5.0], [6.0], [None])
    with pytest.raises(kind) as caught:
        call(points)
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == ([f"while processing '{argument}'"] if argument else [])
    assert len(points) == 1


def test_points_stored_as_given(calibrant):
    # The stored values reach the refinement unchanged: (3, 4) on ring 2 is read back
    # through the assignments, and extreme finite coordinates are kept.
    points = kestoral.CalibrationPoints()
    points.add(10.5, 20.25)
    points.add(3, 4, 2)
    points.add(-1e300, 1e300, 0)
    result = kestoral.refine(UNTILTED, points, calibrant, fix=ALL_FIXED, auto_assign=True, assign_tol=0.0)
    assert result.assignments == [None, 2, 0]


def test_a_refused_non_finite_point_leaves_the_others_to_refine(calibrant):
    points = few_points()
    with pytest.raises(ValueError, match=r"^control point 36 has a non-finite coordinate: d1 = nan$"):
        points.add(math.nan, 100.0, 1)
    result = kestoral.refine(_perturbed(UNTILTED, distance=0.003), points, calibrant)
    assert len(result.inliers) == 36 and all(result.inliers)
    assert math.isclose(result.poni["distance"], 0.1, rel_tol=1e-9) and result.chi2 < 1e-20


# ---- refine: recovery ----

TILTED = {"pixel1": 1e-4, "pixel2": 1.2e-4, "distance": 0.12, "poni1": 0.051, "poni2": 0.047, "rot1": 0.031,
          "rot2": -0.022, "rot3": 0.4, "wavelength": 1e-10}


@pytest.mark.parametrize("auto_assign", [False, True])
def test_recovers_a_tilted_geometry(ring_points, calibrant, auto_assign):
    rings = ring_points(TILTED, calibrant.two_theta_rad(TILTED["wavelength"]), n_points=43)
    points = kestoral.CalibrationPoints()
    for ring, on_ring in enumerate(rings):
        points.extend([p[0] for p in on_ring], [p[1] for p in on_ring], [None if auto_assign else ring] * len(on_ring))
    assert len(points) == 301
    start = _perturbed(TILTED, distance=0.004, poni1=-6e-4, poni2=5e-4, rot1=0.008, rot2=-0.006)
    result = kestoral.refine(start, points, calibrant, auto_assign=auto_assign, assign_tol=0.02)
    for key, value in result.poni.items():
        assert value == pytest.approx(TILTED[key], abs=1e-8), key
    assert result.poni["rot3"] == TILTED["rot3"] and result.poni["wavelength"] == TILTED["wavelength"]
    assert result.rms_rad < 1e-10
    assert result.assignments == [ring for ring, on_ring in enumerate(rings) for _ in on_ring]
    assert all(result.inliers)


# ---- refine: arguments, in processing order ----

REFINE_ERRORS = [
    (dict(points=None), TypeError, "'None' is not an instance of 'CalibrationPoints'", "points"),
    (dict(points=[1, 2]), TypeError, "'list' object is not an instance of 'CalibrationPoints'", "points"),
    (dict(calibrant="LaB6"), TypeError, "'str' object is not an instance of 'Calibrant'", "calibrant"),
    (dict(calibrant={}, fix=("distance",)), TypeError, None, "calibrant"),
    (dict(fix=("distance",)), TypeError, "'tuple' object is not an instance of 'list'", "fix"),
    (dict(auto_assign=1), TypeError, "'int' object is not an instance of 'bool'", "auto_assign"),
    (dict(assign_tol=None), TypeError, None, "assign_tol"),
    (dict(max_iter=-1), OverflowError, None, "max_iter"),
    (dict(tol="1e-9"), TypeError, None, "tol"),
    (dict(start=[], fix=["Distance"]), ValueError, "start must be a kestoral.Integrator or a PONI dict", None),
    (dict(start="x.poni"), ValueError, "start must be a kestoral.Integrator or a PONI dict", None),
    (dict(start={**UNTILTED, "distance": None}), TypeError, None, None),
    (dict(start={"distance": 0.1}), ValueError, "wavelength must be positive and finite", None),
    (dict(fix=["Distance"], loss="cauchy"), ValueError, "unknown parameter 'Distance' in fix list", None),
    (dict(fix=["distance", 3]), TypeError, "'int' object is not an instance of 'str'", "fix"),
    (dict(loss="Cauchy"), ValueError,
     "unknown loss 'cauchy'; use 'l2' or 'huber' or a dict like {type:'huber', c:1e-3}", None),
    (dict(loss={"type": "lsq"}), ValueError, "unknown loss type 'lsq'", None),
    (dict(loss={"c": 1e-3}), ValueError, "loss dict needs a 'type' key", None),
    (dict(loss={"type": "huber"}), ValueError, "huber loss needs 'c' (rad)", None),
    (dict(loss={"type": 2}), TypeError, "'int' object is not an instance of 'str'", None),
    (dict(loss={"type": "huber", "c": "x"}), TypeError, None, None),
    (dict(loss=3), ValueError, "loss must be a string or a dict like {type:'huber', c:1e-3}", None),
    (dict(loss=["huber"]), ValueError, "loss must be a string or a dict like {type:'huber', c:1e-3}", None),
]


@pytest.mark.parametrize("overrides, kind, message, argument", REFINE_ERRORS)
def test_refine_argument_errors(calibrant, overrides, kind, message, argument):
    arguments = {"start": UNTILTED, "points": few_points(), "calibrant": calibrant} | overrides
    with pytest.raises(kind) as caught:
        kestoral.refine(**arguments)
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == ([f"while processing '{argument}'"] if argument else [])


REFUSALS = [
    (points_of([], [], []), {}, "no control points provided"),
    (points_of([1.0, 2.0], [1.0, 2.0], [None, 9]), {}, "point 0 has no ring assigned but auto_assign_rings is off"),
    (points_of([1.0, 2.0], [1.0, 2.0], [0, 9]), {}, "point 1 references ring 9 but calibrant has only 7 rings"),
    (points_of([500.0, 600.0], [500.0, 500.0], [0, 1]), {},
     "underdetermined: 2 effective points < 6 free parameters"),
    (points_of([500.0, 600.0], [500.0, 500.0], [0, 1]), {"fix": []},
     "underdetermined: 2 effective points < 7 free parameters"),
    (points_of([500.0, 600.0], [500.0, 500.0], [0, 1]), {"fix": ["dist", "wl", "dist"]},
     "underdetermined: 2 effective points < 5 free parameters"),
    (points_of([500.0, 600.0], [500.0, 500.0], [0, 1]), {"loss": {"type": "HuBeR", "c": -1.0}},
     "underdetermined: 0 effective points < 6 free parameters"),
]


@pytest.mark.parametrize("points, settings, message", REFUSALS)
def test_refinement_refusals(calibrant, points, settings, message):
    with pytest.raises(ValueError) as caught:
        kestoral.refine(UNTILTED, points, calibrant, **settings)
    assert str(caught.value) == message


def _perturbed(geometry, **shift):
    return {k: v + shift.get(k, 0.0) for k, v in geometry.items()}


def test_fix_names_lock_exactly_their_parameters(calibrant):
    start = _perturbed(UNTILTED, distance=0.002, poni1=1e-4, poni2=-1e-4, rot1=0.003, rot2=-0.002, rot3=0.3,
                       wavelength=1e-13)
    for fix, locked in [(["poni1", "rot2"], {"poni1", "rot2"}),
                        (None, {"wavelength"}),
                        (["wl", "dist", "poni2", "rot1"], {"wavelength", "distance", "poni2", "rot1"})]:
        result = kestoral.refine(start, few_points(), calibrant, fix=fix)
        poni = result.poni
        for key in ("distance", "poni1", "poni2", "rot1", "rot2", "wavelength"):
            assert (poni[key] == start[key]) == (key in locked), (fix, key)
        assert poni["rot3"] == start["rot3"]  # 2θ does not depend on it: never moved


def test_loss_spellings(calibrant):
    start = _perturbed(UNTILTED, distance=0.002, rot1=0.003)
    points = few_points()
    points.add(500.0, 700.0, 0)  # far off its ring: Huber weighs it down

    def fit(loss):
        return kestoral.refine(start, points, calibrant, loss=loss).poni

    l2, huber = fit(None), fit({"type": "huber", "c": 1e-3})
    assert l2 != huber
    for loss in ["l2", "LSQ", "Least_Squares", {"type": "L2"}, {"type": "l2", "c": 5.0}]:
        assert fit(loss) == l2, loss
    for loss in ["huber", "HUBER", {"type": "Huber", "c": 0.001}]:
        assert fit(loss) == huber, loss
    assert fit({"type": "huber", "c": 0.002}) not in (l2, huber)


# ---- refine: start ----

def test_start_from_an_integrator_or_a_dict(calibrant):
    from_dict = kestoral.refine(GEOMETRY, few_points(), calibrant, max_iter=3)
    integrator = kestoral.Integrator.from_poni_dict(GEOMETRY)
    from_integrator = kestoral.refine(integrator, few_points(), calibrant, max_iter=3)
    assert from_integrator.poni == from_dict.poni
    integrator.set_unit("2th_deg")  # the borrow was released

    class Geometry(dict):
        def __getitem__(self, key):
            raise AssertionError("the dict's own storage is read")

    assert kestoral.refine(Geometry(GEOMETRY), few_points(), calibrant, max_iter=3).poni == from_dict.poni


def test_mutably_borrowed_integrator_is_not_a_start(calibrant):
    integrator = kestoral.Integrator.from_poni_dict(GEOMETRY)
    caught = []

    class Reentrant:
        def __float__(self):
            try:
                kestoral.refine(integrator, few_points(), calibrant)
            except ValueError as error:
                caught.append(str(error))
            return 0.5

    integrator.set_polarization_factor(Reentrant())
    assert caught == ["start must be a kestoral.Integrator or a PONI dict"]


def test_integrator_from_another_thread_is_an_internal_fault(calibrant):
    integrator = kestoral.Integrator.from_poni_dict(GEOMETRY)
    points = few_points()
    outcome = []

    def body():
        try:
            kestoral.refine(integrator, points, calibrant)
        except BaseException as error:  # noqa: BLE001 - the fault is not an Exception
            outcome.append(error)

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    assert type(outcome[0]).__name__ == "PanicException"


# Starts that no detector has: each ends in a result, its rotations brought into the
# half-open turn, or in the refusal the refinement gives for it; a value that is not
# finite is refused by name before any work.
HOSTILE_STARTS = [
    ({"rot3": 1e17}, None),
    ({"rot3": -1e17}, None),
    ({"rot1": 1e12}, "normal-equations matrix is singular"),
    ({"rot3": math.inf}, "start rot3 must be finite, got inf"),
    ({"rot2": -math.inf}, "start rot2 must be finite, got -inf"),
    ({"rot1": math.nan}, "start rot1 must be finite, got NaN"),
    ({"distance": math.nan}, "start distance must be finite, got NaN"),
    ({"distance": 0.0}, None),
    ({"pixel1": 0.0}, None),
    ({"poni1": 1e308}, "normal-equations matrix is singular"),
    ({"wavelength": 5e-324}, None),
    ({"wavelength": 1e300}, "underdetermined: 0 effective points < {} free parameters"),
]


@pytest.mark.parametrize("settings, n_free", [({"fix": ["rot3"]}, 6), ({"fix": []}, 7),
                                              ({"loss": "huber", "assign_tol": math.inf}, 6)])
@pytest.mark.parametrize("values, refusal", HOSTILE_STARTS)
def test_starts_no_detector_has_end_in_a_result_or_a_refusal(values, refusal, settings, n_free):
    points = points_of([10.0, 90.0, 40.0, 20.0, 70.0, 30.0, 5.0] * 3, [10.0, 20.0, 90.0, 40.0, 50.0, 60.0, 80.0] * 3,
                       [0, 1, 2, 0, 1, 2, None] * 3)
    calibrant = kestoral.Calibrant.from_d_spacings("c", [3.0, 2.0, 1.5])
    start = dict(GEOMETRY, **values)
    if refusal is not None:
        with pytest.raises(ValueError) as caught:
            kestoral.refine(start, points, calibrant, auto_assign=True, **settings)
        assert str(caught.value) == refusal.format(n_free)
        return
    result = kestoral.refine(start, points, calibrant, auto_assign=True, **settings)
    poni = result.poni
    assert all(math.isfinite(v) for v in poni.values()), poni
    assert all(-math.pi < poni[k] <= math.pi for k in ("rot1", "rot2", "rot3")), poni
    assert (poni["pixel1"], poni["pixel2"]) == (start["pixel1"], start["pixel2"])
    assert None not in result.assignments and math.isfinite(result.chi2)


def test_a_non_finite_start_from_an_integrator_is_refused_after_an_empty_point_list(calibrant):
    integrator = kestoral.Integrator.from_poni_dict({**UNTILTED, "poni2": math.inf})
    with pytest.raises(ValueError, match=r"^start poni2 must be finite, got inf$"):
        kestoral.refine(integrator, few_points(), calibrant)
    with pytest.raises(ValueError, match="^no control points provided$"):
        kestoral.refine(integrator, points_of([], [], []), calibrant)


# ---- the search ----

DAMPING = [
    ({"fix": ALL_FIXED}, 16),
    ({"fix": ALL_FIXED[:5] + ["wavelength"]}, 16),  # only rot3 free: nothing enters the normal equations
    ({"fix": ALL_FIXED, "max_iter": 9}, 9),
    ({"max_iter": 0}, 1),
]


@pytest.mark.parametrize("settings, n_iter", DAMPING)
def test_damping_schedule_without_accepted_steps(calibrant, settings, n_iter):
    start = _perturbed(UNTILTED, rot1=4.0, distance=0.001)  # rot1 stays unwrapped
    start_fit = kestoral.refine(start, few_points(), calibrant, fix=ALL_FIXED, max_iter=0)
    result = kestoral.refine(start, few_points(), calibrant, **settings)
    assert result.n_iter == n_iter
    assert result.poni == start
    assert (result.chi2, result.rms_rad, result.assignments) == (
        start_fit.chi2, start_fit.rms_rad, start_fit.assignments)


def test_fixed_rot3_is_wrapped_after_an_accepted_step(calibrant):
    start = _perturbed(UNTILTED, distance=0.002, rot3=4.0)
    result = kestoral.refine(start, few_points(), calibrant, fix=["rot3"])
    assert result.n_iter > 1
    assert result.poni["rot3"] == 4.0 - 2 * math.pi


def test_result_values_and_poni_round_trip(calibrant):
    points = few_points()
    points.add(499.5, 499.5)  # the beam centre: far from every ring
    start = _perturbed(UNTILTED, distance=0.003, poni2=2e-4)
    result = kestoral.refine(start, points, calibrant, auto_assign=True, assign_tol=0.01)
    assert result.assignments == [0] * 12 + [1] * 12 + [2] * 12 + [None]
    assert result.inliers == [True] * 36 + [False]
    assert result.rms_rad < 1e-12 and result.chi2 < 1e-22
    assert math.isclose(result.rms_rad, math.sqrt(result.chi2 / 36), rel_tol=1e-12)
    poni = result.poni
    assert list(poni) == ["pixel1", "pixel2", "distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength"]
    assert math.isclose(poni["distance"], 0.1, rel_tol=1e-9)
    poni["distance"] = 7.0
    assert result.poni["distance"] != 7.0
    again = kestoral.refine(kestoral.Integrator.from_poni_dict(result.poni), points, calibrant, auto_assign=True,
                            max_iter=0)
    assert again.poni == result.poni


def test_result_repr_uses_plain_shortest_floats(calibrant):
    result = kestoral.refine(_perturbed(UNTILTED, distance=0.003), few_points(), calibrant)
    match = re.fullmatch(r"CalibrationResult\(n_iter=(\d+), chi2=([^,]+), rms_rad=([^)]+)\)", repr(result))
    assert match and int(match[1]) == result.n_iter
    for text, value in [(match[2], result.chi2), (match[3], result.rms_rad)]:
        assert "e" not in text and float(text) == value
    fixed = kestoral.refine({**UNTILTED, "rot1": 0.2}, few_points(), calibrant, fix=ALL_FIXED, max_iter=0)
    assert repr(fixed).startswith("CalibrationResult(n_iter=1, chi2=0.")


def test_classes():
    assert kestoral.CalibrationPoints.__doc__ == ""
    assert kestoral.CalibrationResult.__doc__ == ""
    with pytest.raises(TypeError):
        kestoral.CalibrationResult()
    with pytest.raises(TypeError):
        kestoral.CalibrationPoints(1)
    assert kestoral.CalibrationPoints.add.__doc__.splitlines()[0] == "Append one control point."
    assert kestoral.refine.__doc__.splitlines()[-1] == "Returns a `CalibrationResult`."
