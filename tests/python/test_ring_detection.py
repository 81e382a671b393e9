"""RANSAC ellipse detection and ring identification from Python."""
import math

import pytest

import kestoral

WAVELENGTH = 1.0e-10
SPACINGS = [4.0, 3.2, 2.6, 2.1, 1.8, 1.55]


def ring_radius(ring, scale=1000.0):
    return scale * math.tan(2 * math.asin(WAVELENGTH * 1e10 / (2 * SPACINGS[ring])))


def ellipse_points(centre, semi_major, semi_minor, count, phase=0.1):
    c1, c2 = centre
    return [(c1 + semi_major * math.cos(2 * math.pi * i / count + phase),
             c2 + semi_minor * math.sin(2 * math.pi * i / count + phase)) for i in range(count)]


def test_three_rings_with_outliers():
    centre = (520.0, 480.0)
    rings = [(310.0, 300.0, 70), (155.0, 150.0, 50), (465.0, 450.0, 90)]
    points, ring_of = [], []
    for r, (a, b, n) in enumerate(rings):
        points += ellipse_points(centre, a, b, n)
        ring_of += [r] * n
    outliers = [(520.0, 480.0), (600.0, 500.0), (300.0, 250.0), (900.0, 100.0), (50.0, 900.0)]
    points += outliers
    ring_of += [None] * len(outliers)

    result = kestoral.ransac_ellipses(points)
    ellipses = result.ellipses
    assert result.n_ellipses() == len(ellipses) == 3
    assert [round(e.semi_major) for e in ellipses] == [155, 310, 465]
    sorted_ring = [1, 0, 2]
    assignments = result.assignments
    assert [None if a is None else sorted_ring[a] for a in assignments] == ring_of
    assert result.inlier_mask() == [a is not None for a in assignments]
    assert result.ellipses is not ellipses and result.assignments is not assignments

    again = kestoral.ransac_ellipses(points, rng_seed=13907096686470247510)
    assert again.assignments == assignments
    assert [e.conic for e in again.ellipses] == [e.conic for e in ellipses]


@pytest.mark.parametrize("points, options", [
    ([], {}),
    (ellipse_points((300.0, 300.0), 100.0, 90.0, 4), {"min_inliers": 0}),
    ([(float(i), 2.0 * i) for i in range(30)], {}),
    (ellipse_points((300.0, 300.0), 100.0, 90.0, 40), {"max_iterations": 0}),
    (ellipse_points((300.0, 300.0), 100.0, 90.0, 40), {"max_ellipses": 0}),
    (ellipse_points((300.0, 300.0), 100.0, 90.0, 40), {"max_axis_ratio": 0.99}),
])
def test_degenerate_input_finds_nothing(points, options):
    result = kestoral.ransac_ellipses(points, **options)
    assert result.ellipses == [] and result.n_ellipses() == 0
    assert result.assignments == [None] * len(points)
    assert result.inlier_mask() == [False] * len(points)


def detected_circles(rings, spurious=()):
    """Fitted ellipses of exact circles around one centre, smallest first."""
    radii = sorted([ring_radius(r) for r in rings] + list(spurious))
    points = [p for radius in radii for p in ellipse_points((700.0, 650.0), radius, radius, 40)]
    return kestoral.ransac_ellipses(points).ellipses


def test_identify_rings_names_the_calibrant_rings():
    calibrant = kestoral.Calibrant.from_d_spacings("test", SPACINGS)
    ellipses = detected_circles([0, 2, 3])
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
def test_argument_errors(call, kind, message, argument):
    calibrant = kestoral.Calibrant.from_d_spacings("test", SPACINGS)
    ellipses = detected_circles([0, 1, 2])
    with pytest.raises(kind) as caught:
        call(calibrant, ellipses)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{argument}'"]


def test_result_classes_have_no_constructor():
    for cls in (kestoral.RansacEllipseResult, kestoral.RingIdResult):
        with pytest.raises(TypeError):
            cls()
    result = kestoral.ransac_ellipses([])
    assert repr(result).startswith("<builtins.RansacEllipseResult object at ")
