"""RANSAC ellipse detection and ring identification from Python."""
import pytest

import kestoral

WAVELENGTH = 1.0e-10
SPACINGS = [4.0, 3.2, 2.6, 2.1, 1.8, 1.55]


def geometry(rot1=0.0, rot2=0.0):
    return {"pixel1": 1e-4, "pixel2": 1e-4, "distance": 0.1, "poni1": 0.0702, "poni2": 0.0651,
            "rot1": rot1, "rot2": rot2, "rot3": 0.0}


@pytest.fixture
def calibrant():
    return kestoral.Calibrant.from_d_spacings("test", SPACINGS)


def test_three_rings_with_outliers(ring_points):
    tilted = geometry(rot1=0.03, rot2=-0.05)
    rings = ring_points(tilted, [0.25, 0.15, 0.35], n_points=60)
    # A few peaks on cones between the rings: too few to make an ellipse of their own.
    outliers = [p for ring in ring_points(tilted, [0.2, 0.3], n_points=4, phase=0.5) for p in ring]
    points = [p for ring in rings for p in ring] + outliers
    ring_of = [r for r, ring in enumerate(rings) for _ in ring] + [None] * len(outliers)

    result = kestoral.ransac_ellipses(points)
    ellipses = result.ellipses
    assert result.n_ellipses() == len(ellipses) == 3
    majors = [e.semi_major for e in ellipses]
    assert majors == sorted(majors)
    sorted_ring = [1, 0, 2]  # the 2θ order of the rings
    assignments = result.assignments
    assert [None if a is None else sorted_ring[a] for a in assignments] == ring_of
    assert result.inlier_mask() == [a is not None for a in assignments]

    again = kestoral.ransac_ellipses(points, rng_seed=13907096686470247510)
    assert again.assignments == assignments
    assert [e.conic for e in again.ellipses] == [e.conic for e in ellipses]


@pytest.mark.parametrize("case, options", [
    ("none", {}),
    ("four", {"min_inliers": 0}),
    ("collinear", {}),
    ("ring", {"max_iterations": 0}),
    ("ring", {"max_ellipses": 0}),
    ("ring", {"max_axis_ratio": 0.99}),
])
def test_degenerate_input_finds_nothing(ring_points, case, options):
    ring = ring_points(geometry(), [0.3], n_points=40)[0]
    points = {"none": [], "four": ring[:4], "collinear": [(float(i), 2.0 * i) for i in range(30)], "ring": ring}[case]
    result = kestoral.ransac_ellipses(points, **options)
    assert result.ellipses == [] and result.n_ellipses() == 0
    assert result.assignments == [None] * len(points)
    assert result.inlier_mask() == [False] * len(points)


def detected_rings(ring_points, calibrant, rings):
    """Fitted ellipses of exact rings of a perpendicular detector, smallest first."""
    angles = calibrant.two_theta_rad(WAVELENGTH)
    points = [p for ring in ring_points(geometry(), [angles[k] for k in rings], n_points=40) for p in ring]
    return kestoral.ransac_ellipses(points).ellipses


def test_identify_rings_names_the_calibrant_rings(ring_points, calibrant):
    ellipses = detected_rings(ring_points, calibrant, [0, 2, 3])
    result = kestoral.identify_rings(ellipses, calibrant, WAVELENGTH)
    assert result.ring_index == [0, 2, 3]
    assert (result.anchor_ring, result.n_matched, result.confident) == (0, 3, True)
    assert repr(result) == "RingIdResult(n_matched=3, confident=true, anchor_ring=Some(0))"

    unmatched = kestoral.identify_rings(ellipses, calibrant, 0.0, ratio_tolerance=0.02, max_anchor_ring=8,
                                        min_matches=0)
    assert unmatched.ring_index == [None, None, None]
    assert repr(unmatched) == "RingIdResult(n_matched=0, confident=false, anchor_ring=None)"


@pytest.mark.parametrize("call, kind, message, argument", [
    (lambda cal, e: kestoral.identify_rings([e[0], 3], cal, WAVELENGTH), TypeError,
     "'int' object is not an instance of 'EllipseFit'", "ellipses"),
    (lambda cal, e: kestoral.identify_rings("ab", cal, WAVELENGTH), TypeError,
     "Can't extract `str` to `Vec`", "ellipses"),
    (lambda cal, e: kestoral.identify_rings(e, 1.0, WAVELENGTH), TypeError,
     "'float' object is not an instance of 'Calibrant'", "calibrant"),
    (lambda cal, e: kestoral.identify_rings(e, cal, WAVELENGTH, min_matches=-1), OverflowError, None, "min_matches"),
    (lambda cal, e: kestoral.ransac_ellipses([(1.0, 2.0), [3.0, 4.0]]), TypeError,
     "'list' object is not an instance of 'tuple'", "points"),
    (lambda cal, e: kestoral.ransac_ellipses([], max_axis_ratio="x"), TypeError, None, "max_axis_ratio"),
    (lambda cal, e: kestoral.ransac_ellipses([], rng_seed=2**64), OverflowError, None, "rng_seed"),
])
def test_argument_errors(ring_points, calibrant, call, kind, message, argument):
    ellipses = detected_rings(ring_points, calibrant, [0, 1, 2])
    with pytest.raises(kind) as caught:
        call(calibrant, ellipses)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{argument}'"]


def test_ransac_result_has_no_repr_of_its_own():
    assert repr(kestoral.ransac_ellipses([])).startswith("<builtins.RansacEllipseResult object at ")
