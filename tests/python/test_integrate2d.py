"""Integrator.integrate2d: layout of the flat map, the azimuthal pair and refusals."""
import math

import numpy as np
import pytest

import kestoral
from conftest import GEOMETRY, ring_image

TABLE_METHODS = ["counting", "pixel_split", "supersampled"]


def test_one_azimuthal_bin_counting_equals_1d():
    ai = kestoral.Integrator.from_poni_dict(GEOMETRY, method="counting")
    image = ring_image()
    assert ai.integrate2d(image, 10, 1).intensity == ai.integrate1d(image, 10).intensity


@pytest.mark.parametrize("method", ["counting"])
def test_a_bin_wider_than_the_circle_holds_everything(method):
    ai = kestoral.Integrator.from_poni_dict(GEOMETRY, method=method)
    image = ring_image()
    result = ai.integrate2d(image, 10, 3, azimuthal_range=(0.0, 7.0))
    assert (result.n_radial, result.n_azimuthal, result.radial, result.azimuthal) == (10, 3, None, None)
    assert result.intensity[:10] == ai.integrate1d(image, 10).intensity
    assert result.intensity[10:] == [0.0] * 20


@pytest.mark.parametrize("method", TABLE_METHODS)
def test_quadrants_land_in_their_azimuthal_rows(method):
    # PONI in the middle of the detector, no rotation: χ = atan2(d1, d2).
    geometry = {"pixel1": 1e-4, "pixel2": 1e-4, "distance": 0.1, "poni1": 0.004, "poni2": 0.004, "wavelength": 1e-10}
    rows = cols = 80
    d1 = (np.arange(rows)[:, None] + 0.5) * 1e-4 - 0.004
    d2 = (np.arange(cols)[None, :] + 0.5) * 1e-4 - 0.004
    chi = np.arctan2(d1 + 0 * d2, d2 + 0 * d1)
    quadrant = np.floor((chi + math.pi) / (math.pi / 2)).clip(0, 3)
    solid_angle = (0.1 / np.sqrt(0.01 + d1 * d1 + d2 * d2)) ** 3
    image = (1.0 + quadrant) * solid_angle
    ai = kestoral.Integrator.from_poni_dict(geometry, method=method)
    result = ai.integrate2d(image, 8, 4, azimuthal_range=(-3 * math.pi / 4, math.pi / 2))
    cake = np.array(result.intensity).reshape(4, 8)
    # Away from the quadrant edges and the centre, each row holds its constant.
    np.testing.assert_allclose(cake[:, 3:], np.arange(1.0, 5.0)[:, None] * np.ones((1, 5)), rtol=0.05)


def test_histogram_returns_the_radial_profile():
    ai = kestoral.Integrator.from_poni_dict(GEOMETRY, method="histogram")
    for pair in (None, (0.0, 0.0), (0.0, -1.0)):
        result = ai.integrate2d(ring_image(), 12, 36, True, pair)
        assert (result.n_radial, result.n_azimuthal, len(result.intensity), len(result.errors)) == (12, 36, 12, 12)


@pytest.mark.parametrize("method", TABLE_METHODS)
def test_step_must_be_positive(method):
    ai = kestoral.Integrator.from_poni_dict(GEOMETRY, method=method)
    image = ring_image()
    for pair in ((0.0, 0.0), (0.0, -1.0), (0.0, math.nan)):
        with pytest.raises(ValueError) as caught:
            ai.integrate2d(image, 10, 4, azimuthal_range=pair)
        assert str(caught.value) == "azimuthal_step must be positive"
    fresh = kestoral.Integrator.from_poni_dict(GEOMETRY, method=method)
    pair = (0.0, 0.5)
    assert ai.integrate2d(image, 10, 4, azimuthal_range=pair).intensity == fresh.integrate2d(
        image, 10, 4, azimuthal_range=pair
    ).intensity


def test_a_vanishing_step_is_refused():
    ai = kestoral.Integrator.from_poni_dict(GEOMETRY, method="pixel_split")
    with pytest.raises(ValueError):
        ai.integrate2d(ring_image(), 10, 4, azimuthal_range=(0.0, 1e-300))


@pytest.mark.parametrize("counts, message", [((0, 4), "n_radial must be positive"), ((4, 0), "n_azimuthal must be positive")])
@pytest.mark.parametrize("method", ["histogram"] + TABLE_METHODS)
def test_zero_counts_are_refused_before_loading(counts, message, method):
    ai = kestoral.Integrator.from_poni_dict(GEOMETRY, method=method)
    with pytest.raises(ValueError) as caught:
        ai.integrate2d("/no/such/file.tif", *counts)
    assert str(caught.value) == message
