"""Integrator.integrate1d end to end: methods, inputs, errors and the argument rules."""
import math

import numpy as np
import pytest
import tifffile

import kestoral
from conftest import GEOMETRY, ring_image, two_theta_deg

METHODS = ["histogram", "counting", "pixel_split", "supersampled"]


@pytest.mark.parametrize("method", METHODS)
def test_ring_peak_lands_within_half_a_bin(poni_path, method):
    ai = kestoral.Integrator(poni_path, method=method, unit="2th_deg")
    result = ai.integrate1d(ring_image(centre_deg=2.5), 60)
    radial = np.array(result.radial)
    peak = radial[np.argmax(result.intensity)]
    assert abs(peak - 2.5) <= 0.5 * (radial[1] - radial[0])
    assert result.n_radial is None and result.n_azimuthal is None
    assert len(result.radial) == len(result.intensity) == 60


@pytest.mark.parametrize("method", METHODS)
def test_path_equals_flipped_array(poni_path, tmp_path, method):
    image = ring_image()
    path = tmp_path / "ring.tif"
    tifffile.imwrite(path, image)
    ai = kestoral.Integrator(poni_path, method=method)
    from_path = ai.integrate1d(str(path), 50, errors=True)
    from_array = ai.integrate1d(np.flipud(image).copy(), 50, errors=True)
    assert from_path.intensity == from_array.intensity
    assert from_path.errors == from_array.errors


@pytest.mark.parametrize("method", ["counting", "pixel_split", "supersampled"])
def test_same_call_twice_is_bit_identical_and_scales(poni_path, method):
    ai = kestoral.Integrator(poni_path, method=method)
    image = ring_image()
    first = ai.integrate1d(image, 40, errors=True)
    assert ai.integrate1d(image, 40, errors=True).intensity == first.intensity
    scaled = np.array(ai.integrate1d(3.0 * image, 40).intensity)
    np.testing.assert_allclose(scaled, 3.0 * np.array(first.intensity), rtol=1e-12)


def test_errors_use_the_clipped_poisson_variance(integrator):
    image = ring_image() - 500.0  # plenty of negative pixels
    clipped = np.maximum(image, 0.0)
    assert integrator.integrate1d(image, 30, errors=True).errors == integrator.integrate1d(clipped, 30, errors=True).errors


def test_flags_fill_the_result(integrator):
    image = ring_image()
    plain = integrator.integrate1d(image, 20)
    assert plain.errors is None and plain.azimuthal_std is None and repr(plain) == "IntegrationResult(1D, 20 points)"
    spread = integrator.integrate1d(image, 20, azimuthal_std=True)
    assert spread.errors is None and len(spread.azimuthal_std) == 20
    both = integrator.integrate1d(image, 20, True, azimuthal_std=True)
    assert len(both.errors) == 20 and repr(both) == "IntegrationResult(1D, 20 points, with errors)"
    assert both.intensity is not both.intensity and both.intensity == both.intensity


def test_flat_detector_response_gives_one(integrator):
    # An image proportional to the solid angle: every covered bin averages to the constant.
    rows, cols = 40, 30
    p1, p2, L = GEOMETRY["pixel1"], GEOMETRY["pixel2"], GEOMETRY["distance"]
    ai = kestoral.Integrator.from_poni_dict({"pixel1": p1, "pixel2": p2, "distance": L, "poni1": 0.002, "poni2": 0.002})
    d1 = (np.arange(rows)[:, None] + 0.5) * p1 - 0.002
    d2 = (np.arange(cols)[None, :] + 0.5) * p2 - 0.002
    solid_angle = (L / np.sqrt(L * L + d1 * d1 + d2 * d2)) ** 3
    # The radial range is the detector's own: every bin holds pixels.
    result = np.array(ai.integrate1d(7.0 * solid_angle, 25).intensity)
    np.testing.assert_allclose(result, 7.0, rtol=1e-12)


@pytest.mark.parametrize(
    "image, kind, message",
    [
        (np.zeros((4, 4)).T[:, :3], ValueError, "Array must be C-contiguous (row-major) and float64"),
        (np.zeros((4, 4), order="F"), ValueError, "Array must be C-contiguous (row-major) and float64"),
        (np.zeros((4, 4))[::-1], ValueError, "Array must be C-contiguous (row-major) and float64"),
        (np.zeros((4, 4), np.float32), TypeError, None),
        (np.zeros(4), TypeError, None),
        ([[0.0, 1.0]], TypeError, None),
        (b"frame.tif", TypeError, None),
        ("/no/such/frame.tif", ValueError, "Failed to load TIFF: No such file or directory (os error 2)"),
    ],
)
def test_image_errors(integrator, image, kind, message):
    with pytest.raises(kind) as caught:
        integrator.integrate1d(image, 10)
    if message:
        assert str(caught.value) == message
    else:
        assert str(caught.value).startswith("failed to extract enum ImageInput ('Path | Array')\n- variant Path (Path): ")
        assert caught.value.__notes__ == ["while processing 'image'"]


def test_n_points_zero_is_refused_before_loading(integrator):
    with pytest.raises(ValueError, match="^n_points must be positive$"):
        integrator.integrate1d("/no/such/frame.tif", 0)
    with pytest.raises(TypeError):
        integrator.integrate1d(5, 0)


def test_str_subclass_is_a_path(integrator, tmp_path):
    class Path(str):
        pass

    tifffile.imwrite(tmp_path / "ring.tif", ring_image())
    assert integrator.integrate1d(Path(tmp_path / "ring.tif"), 10).intensity


def test_results_release_their_class_references(integrator):
    image = ring_image()

    def make(count):
        for _ in range(count):
            integrator.integrate1d(image, 10).intensity

    import sys

    make(10)
    before = sys.getrefcount(kestoral.IntegrationResult)
    make(2000)
    after = sys.getrefcount(kestoral.IntegrationResult)
    assert after == before


@pytest.mark.parametrize("method", ["counting", "pixel_split", "supersampled"])
def test_pixels_outside_the_radial_range_reach_no_bin(method):
    # 100 within the range and a margin wider than a pixel around it, 1000 beyond,
    # both times the solid angle so that every bin averages to the plain value.
    geometry = dict(GEOMETRY, rot1=0.0, rot2=0.0, rot3=0.0)
    lo, hi, margin = 2.0, 4.0, 0.25
    rows, cols = 120, 90
    tth = two_theta_deg((rows, cols), geometry)
    d1 = (np.arange(rows)[:, None] + 0.5) * geometry["pixel1"] - geometry["poni1"]
    d2 = (np.arange(cols)[None, :] + 0.5) * geometry["pixel2"] - geometry["poni2"]
    L = geometry["distance"]
    solid_angle = (L / np.sqrt(L * L + d1 * d1 + d2 * d2)) ** 3
    image = np.where((tth > lo - margin) & (tth < hi + margin), 100.0, 1000.0) * solid_angle
    ai = kestoral.Integrator.from_poni_dict(geometry, method=method, unit="2th_deg", radial_range=(lo, hi))
    np.testing.assert_allclose(ai.integrate1d(image, 4).intensity, 100.0, rtol=1e-12)
