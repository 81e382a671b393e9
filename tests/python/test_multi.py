"""MultiIntegrator: construction checks, the busy rule and merge identities."""
import math

import numpy as np
import pytest
import tifffile

import kestoral
from conftest import GEOMETRY, ring_image, two_theta_deg

RANGE = (0.001, 0.07)


def member(**settings):
    settings.setdefault("radial_range", RANGE)
    return kestoral.Integrator.from_poni_dict(GEOMETRY, **settings)


@pytest.mark.parametrize(
    "make, kind, message",
    [
        (lambda: [], ValueError, "MultiIntegrator requires at least one integrator"),
        (lambda: "abc", TypeError, "Can't extract `str` to `Vec`"),
        (lambda: [1], TypeError, "'int' object is not an instance of 'Integrator'"),
        (lambda: [member(radial_range=None, method="histogram")], ValueError,
         "All integrators must have a radial_range set for MultiIntegrator"),
        (lambda: [member(method="histogram")], ValueError, "MultiIntegrator does not support Histogram method (integrator 0)"),
        (lambda: [member(), member(unit="2th_deg")], ValueError,
         "All integrators must have the same radial_unit (integrator 1 differs)"),
        (lambda: [member(), member(radial_range=None)], ValueError,
         "All integrators must have a radial_range set (integrator 1 missing)"),
        (lambda: [member(radial_range=(10.0, 20.0)), member(radial_range=(10.0, 20.000000000000004))], ValueError,
         "All integrators must have the same radial_range (integrator 1 differs)"),
    ],
)
def test_construction_checks(make, kind, message):
    with pytest.raises(kind) as caught:
        kestoral.MultiIntegrator(make())
    assert str(caught.value) == message


def test_agreeing_members_are_accepted():
    # Ranges within the tolerance agree: the merge takes the first member's axis.
    first = member(radial_range=(0.1, 0.5))
    multi = kestoral.MultiIntegrator([first, member(radial_range=(0.1, 0.5 + 2**-53), method="counting")])
    image = ring_image()
    assert multi.integrate1d([image, image], 10).radial == first.integrate1d(image, 10).radial


def test_members_refuse_setters_while_held():
    ai = member()
    multi = kestoral.MultiIntegrator([ai])
    image = ring_image()
    for call in (lambda: ai.set_unit("2th_deg"), lambda: ai.set_method("counting"), lambda: ai.set_mask(None),
                 lambda: ai.set_mask(np.zeros((2, 2), bool)), lambda: ai.clear_mask(),
                 lambda: ai.set_polarization_factor(0.5)):
        with pytest.raises(ValueError, match="^Integrator is in use by a batch operation$") as caught:
            call()
        assert not hasattr(caught.value, "__notes__")
    assert ai.get_unit() == "2th_rad"
    ai.integrate1d(image, 10)
    del multi
    ai.set_unit("2th_deg")


def test_one_member_equals_the_single_integrator():
    ai = member()
    image = ring_image()
    single = ai.integrate1d(image, 40, errors=True)
    merged = kestoral.MultiIntegrator([ai]).integrate1d([image], 40, errors=True)
    assert merged.radial == single.radial
    assert [abs(x) for x in merged.intensity] == [abs(x) for x in single.intensity]
    assert merged.errors == single.errors
    assert merged.n_radial is None and merged.azimuthal is None


def test_two_identical_members_halve_the_variance():
    image = ring_image()
    single = member().integrate1d(image, 40, errors=True)
    merged = kestoral.MultiIntegrator([member(), member()]).integrate1d([image, image], 40, errors=True)
    assert merged.intensity == single.intensity
    np.testing.assert_allclose(merged.errors, np.array(single.errors) / math.sqrt(2), rtol=1e-15)


def test_path_mixed_with_array_equals_all_arrays(tmp_path):
    a, b = ring_image(), ring_image(centre_deg=3.0)
    tifffile.imwrite(tmp_path / "b.tif", b)
    multi = kestoral.MultiIntegrator([member(), member(method="counting")])
    mixed = multi.integrate1d([a, str(tmp_path / "b.tif")], 30, errors=True)
    arrays = multi.integrate1d([a, np.flipud(b).copy()], 30, errors=True)
    assert (mixed.intensity, mixed.errors) == (arrays.intensity, arrays.errors)


def test_image_counts_and_batches(tmp_path):
    image = ring_image()
    multi = kestoral.MultiIntegrator([member(), member()])
    with pytest.raises(ValueError, match=r"^Expected 2 images \(one per detector\), got 1$"):
        multi.integrate1d([image], 10)
    with pytest.raises(ValueError, match="^n_points must be positive$"):
        multi.integrate1d([image, image], 0)
    with pytest.raises(ValueError, match="^n_points must be positive$"):
        multi.batch1d([[image, image]], 0)
    assert multi.batch1d([], 10) == []
    with pytest.raises(ValueError, match=r"^Frame set 1 has 1 images, expected 2 \(one per detector\)$"):
        multi.batch1d([[image, image], [image]], 10)
    missing = str(tmp_path / "missing.tif")
    with pytest.raises(ValueError, match=r"^Failed to load TIFF for detector 1 frame 0: No such file"):
        multi.batch1d([[image, missing]], 10)
    results = multi.batch1d([[image, image], [image, image]], 10, errors=True)
    assert [r.intensity for r in results] == [multi.integrate1d([image, image], 10).intensity] * 2


def test_members_stay_refused_after_a_foreign_thread_drop(monkeypatch):
    import sys
    import threading

    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report))
    ai = member()
    holder = [kestoral.MultiIntegrator([ai])]
    thread = threading.Thread(target=holder.clear)
    thread.start()
    thread.join()
    assert [str(r.exc_value) for r in reports] == [
        "kestoral::python::multi_integrator::PyMultiIntegrator is unsendable, but is being dropped on another thread"
    ]
    with pytest.raises(ValueError, match="^Integrator is in use by a batch operation$"):
        ai.set_unit("2th_deg")
    ai.integrate1d(ring_image(), 10)


def pixel_count_pattern(images, geometries, n_bins, hi):
    """Mean per bin of pixel values weighted by the pixels whose centres fall in it."""
    total = np.zeros(n_bins)
    count = np.zeros(n_bins)
    for image, geometry in zip(images, geometries):
        tth = np.radians(two_theta_deg(image.shape, geometry)).ravel()
        inside = tth <= hi
        bins = np.minimum((tth[inside] / (hi / n_bins)).astype(int), n_bins - 1)
        np.add.at(total, bins, image.ravel()[inside])
        np.add.at(count, bins, 1)
    return total, count


@pytest.mark.parametrize("method, rtol", [("counting", 0.002), ("pixel_split", 0.03), ("supersampled", 0.03)])
def test_detectors_weigh_by_the_pixels_they_put_in_a_bin(method, rtol):
    # A large detector and a small one covering a sliver of a few bins; the
    # tolerance leaves room for the solid angle and for split pixel footprints.
    big = dict(GEOMETRY, distance=0.05, rot1=0.0, rot2=0.0, rot3=0.0, pixel2=1.0e-4, poni1=0.005, poni2=0.005)
    small = dict(big, poni1=-0.0005, poni2=-0.0005)
    images = [np.full((100, 100), 100.0), np.full((4, 4), 1000.0)]
    hi, n_bins = 0.2, 20
    members = [kestoral.Integrator.from_poni_dict(g, method=method, radial_range=(0.0, hi)) for g in (big, small)]
    merged = kestoral.MultiIntegrator(members).integrate1d(images, n_bins)
    total, count = pixel_count_pattern(images, [big, small], n_bins, hi)
    shared = [b for b in range(n_bins) if count[b] > 0 and total[b] > 100.0 * count[b]]
    assert len(shared) >= 2
    np.testing.assert_allclose([merged.intensity[b] for b in shared], total[shared] / count[shared], rtol=rtol)


@pytest.mark.parametrize(
    "methods, rtol",
    [(("counting", "counting"), 1e-12), (("pixel_split", "pixel_split"), 0.01),
     (("supersampled", "supersampled"), 0.01), (("counting", "pixel_split"), 0.02)],
)
def test_a_detector_cut_in_two_merges_back_to_the_whole(methods, rtol):
    image = ring_image()
    cut = 27
    top = dict(GEOMETRY)
    bottom = dict(GEOMETRY, poni1=GEOMETRY["poni1"] - cut * GEOMETRY["pixel1"])
    whole = member(method=methods[1]).integrate1d(image, 40)
    halves = kestoral.MultiIntegrator([member(method=methods[0]), kestoral.Integrator.from_poni_dict(
        bottom, method=methods[1], radial_range=RANGE)])
    merged = halves.integrate1d([image[:cut].copy(), image[cut:].copy()], 40)
    covered = [b for b in range(40) if whole.intensity[b] != 0.0]
    np.testing.assert_allclose([merged.intensity[b] for b in covered], [whole.intensity[b] for b in covered], rtol=rtol)
