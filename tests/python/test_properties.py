"""Properties of integration over small random geometries and images (Hypothesis)."""
import math
import os
import tempfile

import numpy as np
import pytest
import tifffile
from hypothesis import given, note
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

import kestoral

METHODS = ["histogram", "counting", "pixel_split", "supersampled"]
TABLE_METHODS = METHODS[1:]
UNITS = ["2th_rad", "2th_deg", "q_A^-1", "q_nm^-1"]


@st.composite
def detectors(draw, methods=METHODS, max_side=12, ranges=True):
    """(integrator settings, image shape): a small detector somewhere near the beam."""
    rows = draw(st.integers(1, max_side))
    cols = draw(st.integers(1, max_side))
    pixel1 = draw(st.floats(5e-5, 3e-4))
    pixel2 = draw(st.floats(5e-5, 3e-4))
    geometry = {
        "pixel1": pixel1,
        "pixel2": pixel2,
        "distance": draw(st.floats(0.02, 0.5)),
        # From well off the detector to inside it.
        "poni1": draw(st.floats(-rows * pixel1, 2 * rows * pixel1)),
        "poni2": draw(st.floats(-cols * pixel2, 2 * cols * pixel2)),
        "rot1": draw(st.floats(-0.3, 0.3)),
        "rot2": draw(st.floats(-0.3, 0.3)),
        "rot3": draw(st.floats(-math.pi, math.pi)),
        "wavelength": draw(st.floats(5e-11, 3e-10)),
    }
    method = draw(st.sampled_from(methods))
    settings = {"method": method, "unit": draw(st.sampled_from(UNITS))}
    if method == "supersampled":
        settings["n_ss"] = draw(st.integers(1, 4))
    if ranges and method != "histogram" and draw(st.booleans()):
        # Radians or inverse length: a range that covers some of these detectors, or none of them.
        lo = draw(st.floats(0.0, 2.0))
        settings["radial_range"] = (lo, lo + draw(st.floats(1e-3, 5.0)))
    return geometry, settings, (rows, cols)


def integrator(geometry, settings):
    return kestoral.Integrator.from_poni_dict(geometry, **settings)


def images(shape, low=-1e6, high=1e6):
    return arrays(np.float64, shape, elements=st.floats(low, high, allow_subnormal=False))


def positive_images(shape):
    """Pixels of 0 or far enough from underflow that scaling them stays exact."""
    return arrays(np.float64, shape, elements=st.just(0.0) | st.floats(1e-100, 1e6))


def bits(values):
    """The exact bits of a result array, NaN included."""
    return None if values is None else np.asarray(values, dtype=np.float64).tobytes()


def scaled(values, factor):
    return None if values is None else np.asarray(values) * factor


def outputs(result):
    return {name: getattr(result, name) for name in ("radial", "intensity", "errors", "azimuthal_std")}


def every_call(ai, image, n_points=7, n_radial=5, n_azimuthal=3, pair=None):
    """Each kernel flavour once: name -> result."""
    return {
        "1d": ai.integrate1d(image, n_points),
        "1d-errors": ai.integrate1d(image, n_points, True),
        "1d-std": ai.integrate1d(image, n_points, True, azimuthal_std=True),
        "2d": ai.integrate2d(image, n_radial, n_azimuthal, True, pair),
    }


def solid_angle(geometry, shape):
    """The solid-angle map, with the operation order of the detector model, so bit for bit."""
    rows, cols = shape
    g = geometry
    d1 = (np.arange(rows, dtype=np.float64) + 0.5) * g["pixel1"] - g["poni1"]
    d2 = (np.arange(cols, dtype=np.float64) + 0.5) * g["pixel2"] - g["poni2"]
    d1, d2 = np.broadcast_arrays(d1[:, None], d2[None, :])
    L = g["distance"]
    r = L / np.sqrt(L * L + (d2 * d2 + d1 * d1))
    return r * r * r


@given(detectors(), st.data())
def test_finite_inputs_give_finite_results(detector, data):
    geometry, settings, shape = detector
    image = data.draw(images(shape))
    pair = data.draw(st.none() | st.tuples(st.floats(-4.0, 4.0), st.floats(0.05, 3.0)))
    ai = integrator(geometry, settings)
    if data.draw(st.booleans()):
        ai.set_polarization_factor(data.draw(st.floats(-0.95, 0.95)))
    if data.draw(st.booleans()):
        ai.set_mask(data.draw(arrays(np.bool_, shape)))
    for name, result in every_call(ai, image, pair=pair).items():
        for field, values in outputs(result).items():
            if values is None:
                continue
            finite = np.isfinite(values)
            if field == "azimuthal_std":
                # A bin without a usable pixel has no spread: NaN, beside intensity and error 0.
                empty = np.isnan(values) & (np.array(result.intensity) == 0) & (np.array(result.errors) == 0)
                finite |= empty
            assert finite.all(), (name, field, values)


@given(detectors(), st.data())
def test_scaling_the_image_scales_the_pattern(detector, data):
    geometry, settings, shape = detector
    # Non-negative pixels: no cancellation in the bin sums, so rounding stays relative.
    image = data.draw(positive_images(shape))
    ai = integrator(geometry, settings)
    base = every_call(ai, image)
    # A power of four scales every product and sum exactly, and the errors by its exact root.
    k = data.draw(st.integers(-8, 8))
    exact = every_call(ai, image * 4.0**k)
    for name in base:
        for field, factor in [("intensity", 4.0**k), ("errors", 2.0**k), ("azimuthal_std", 4.0**k)]:
            assert bits(getattr(exact[name], field)) == bits(scaled(getattr(base[name], field), factor)), (name, field)
    a = data.draw(st.floats(1e-3, 1e3))
    by_a = every_call(ai, image * a)
    for name in base:
        for field, factor in [("intensity", a), ("errors", math.sqrt(a))]:
            if getattr(base[name], field) is not None:
                np.testing.assert_allclose(getattr(by_a[name], field), scaled(getattr(base[name], field), factor),
                                           rtol=1e-12, atol=0, err_msg=f"{name} {field}")
        if base[name].azimuthal_std is not None:
            # The spread comes from differences of nearly equal values: its rounding is
            # relative to the intensities, not to the spread itself.
            noise = 1e-12 * a * np.abs(base[name].intensity).max()
            np.testing.assert_allclose(by_a[name].azimuthal_std, scaled(base[name].azimuthal_std, a), rtol=1e-12,
                                       atol=noise, err_msg=name)


@given(detectors(), st.integers(-20, 20), st.floats(1e-3, 1e3))
def test_an_image_of_the_corrections_gives_one(detector, k, a):
    """Without polarization the corrections are the solid angle. Bin sums of the image
    and of the corrections then run through identical products in identical order, so
    every bin is exactly 1 (or 0 when empty); a power-of-two multiple scales exactly,
    any other multiple to rounding."""
    geometry, settings, shape = detector
    ai = integrator(geometry, settings)
    omega = solid_angle(geometry, shape)
    for name, result in every_call(ai, omega).items():
        values = np.array(result.intensity)
        assert set(np.unique(values)) <= {0.0, 1.0}, (name, values)
        if "radial_range" not in settings:
            assert (values == 1.0).any(), name
        if result.azimuthal_std is not None:
            # Every value of a bin is 1: no spread at all (NaN for a bin without pixels).
            spread = np.array(result.azimuthal_std)
            assert (spread[values == 1.0] == 0.0).all() and np.isnan(spread[values == 0.0]).all(), (name, spread)
    for name, result in every_call(ai, 2.0**k * omega).items():
        values = np.array(result.intensity)
        assert set(np.unique(values)) <= {0.0, 2.0**k}, (name, values)
    for name, result in every_call(ai, a * omega).items():
        values = np.array(result.intensity)
        np.testing.assert_allclose(values[values != 0], a, rtol=1e-13, err_msg=name)


def _changed(left, right):
    return np.asarray(left).view(np.uint64) != np.asarray(right).view(np.uint64)


@given(detectors(), st.data())
def test_masking_a_pixel_changes_only_the_bins_it_feeds(detector, data):
    geometry, settings, shape = detector
    image = data.draw(images(shape, 1.0, 1e6))
    row = data.draw(st.integers(0, shape[0] - 1))
    col = data.draw(st.integers(0, shape[1] - 1))
    ai = integrator(geometry, settings)
    counting = integrator(geometry, dict(settings, method="counting", n_ss=None))
    # Which bins the pixel feeds: integrate an image that is zero but for that pixel.
    # A counting table gives it one bin at most; splitting spreads it over the bins its
    # footprint crosses, and supersampling over those its samples fall in.
    alone = np.zeros(shape)
    alone[row, col] = 1.0
    counting_bins = np.flatnonzero(counting.integrate1d(alone, 9).intensity)
    assert len(counting_bins) <= 1
    feeds_1d = np.flatnonzero(ai.integrate1d(alone, 9).intensity)
    feeds_2d = np.flatnonzero(ai.integrate2d(alone, 6, 4).intensity)
    if settings["method"] == "counting":
        assert feeds_1d.tolist() == counting_bins.tolist()
    note(f"counting bin {counting_bins}, feeds {feeds_1d} and {feeds_2d}")

    before = every_call(ai, image, n_points=9, n_radial=6, n_azimuthal=4)
    mask = np.zeros(shape, np.uint8)
    mask[row, col] = 1
    ai.set_mask(mask)
    after = every_call(ai, image, n_points=9, n_radial=6, n_azimuthal=4)
    for name in before:
        feeds = feeds_2d if name == "2d" else feeds_1d
        for field in ("intensity", "errors", "azimuthal_std"):
            if getattr(before[name], field) is None:
                continue
            changed = np.flatnonzero(_changed(getattr(before[name], field), getattr(after[name], field)))
            assert set(changed) <= set(feeds), (name, field, changed, feeds)
    # Masking every pixel but this one leaves exactly the bins it feeds.
    ai.set_mask(1 - mask)
    only = np.flatnonzero(ai.integrate1d(image, 9).intensity)
    assert only.tolist() == feeds_1d.tolist()


SAMPLE_TYPES = [np.float64, np.float32, np.uint16, np.int16, np.int32, np.uint8]


@given(detectors(), st.sampled_from(SAMPLE_TYPES), st.data())
def test_a_path_and_the_equivalent_array_agree(detector, dtype, data):
    geometry, settings, shape = detector
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        elements = st.integers(max(int(info.min), -10**6), min(int(info.max), 10**6))
    else:
        elements = st.floats(-1e6, 1e6, width=np.dtype(dtype).itemsize * 8)
    samples = data.draw(arrays(dtype, shape, elements=elements))
    ai = integrator(geometry, settings)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "frame.tif")
        tifffile.imwrite(path, samples)
        from_path = every_call(ai, path)
        mask_path = os.path.join(tmp, "mask.tif")
        tifffile.imwrite(mask_path, (samples % 3 == 0).astype(np.uint8))
        ai.set_mask(mask_path)
        masked_path = ai.integrate1d(path, 7, True)
    # Files hold their rows top first; frames keep the bottom row first.
    array = np.flipud(samples).astype(np.float64)
    from_array = every_call(integrator(geometry, settings), array)
    for name in from_path:
        for field, values in outputs(from_path[name]).items():
            assert bits(values) == bits(outputs(from_array[name])[field]), (name, field)
    fresh = integrator(geometry, settings)
    fresh.set_mask(np.ascontiguousarray(np.flipud(samples % 3 == 0)))
    assert bits(masked_path.intensity) == bits(fresh.integrate1d(array, 7, True).intensity)


@given(detectors(), st.data())
def test_the_same_call_twice_is_bit_identical(detector, data):
    geometry, settings, shape = detector
    image = data.draw(images(shape))
    ai = integrator(geometry, settings)
    first = every_call(ai, image)
    again = every_call(ai, image)  # served from the cached tables
    fresh = every_call(integrator(geometry, settings), image.copy())
    for name in first:
        for field, values in outputs(first[name]).items():
            assert bits(values) == bits(outputs(again[name])[field]) == bits(outputs(fresh[name])[field]), (name, field)
