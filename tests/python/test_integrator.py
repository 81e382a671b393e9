"""Construction, option parsing, the settings and the mask of an Integrator."""
import numpy as np
import pytest
import tifffile

import kestoral
from conftest import GEOMETRY, ring_image, write_poni


def integrate(ai, image, n=40, **flags):
    result = ai.integrate1d(image, n, **flags)
    return result.radial, result.intensity, result.errors


def test_path_and_dictionary_give_the_same_geometry(poni_path):
    image = ring_image()
    from_file = kestoral.Integrator(poni_path, method="counting")
    from_dict = kestoral.Integrator.from_poni_dict(GEOMETRY, method="counting")
    assert integrate(from_file, image) == integrate(from_dict, image)


@pytest.mark.parametrize(
    "unit, canonical",
    [(None, "2th_rad"), ("Q_NM^-1", "q_nm^-1"), ("q_nm", "q_nm^-1"), ("q_A", "q_A^-1"), ("tth_deg", "2th_deg"),
     ("2theta_rad", "2th_rad")],
)
def test_unit_aliases(poni_path, unit, canonical):
    assert kestoral.Integrator(poni_path, unit=unit).get_unit() == canonical


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"unit": "Q_A^-2"}, "Unknown radial unit: q_a^-2. Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1"),
        ({"unit": "2th"}, "Unknown radial unit: 2th. Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1"),
        ({"unit": ""}, "Unknown radial unit: . Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1"),
        ({"method": "pixel-split"}, "Unknown integration method: pixel-split"),
        ({"method": "bad", "unit": "bad"}, "Unknown integration method: bad"),
        # User text holding NUL is quoted whole, and the message goes on after it.
        ({"unit": "q\0nm"}, "Unknown radial unit: q\0nm. Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1"),
        ({"method": "pixel\0split"}, "Unknown integration method: pixel\0split"),
    ],
)
def test_option_errors(poni_path, kwargs, message):
    with pytest.raises(ValueError) as caught:
        kestoral.Integrator(poni_path, **kwargs)
    assert str(caught.value) == message


RANGE_MESSAGE = "radial_range must be finite with min < max"
POLARIZATION_MESSAGE = "polarization_factor must be finite"
INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize(
    "call, message",
    [
        *[(lambda p, r=r: kestoral.Integrator(p, radial_range=r), RANGE_MESSAGE)
          for r in [(0.1, 0.0), (0.05, 0.05), (NAN, 0.1), (0.0, NAN), (-INF, 0.1), (0.0, INF)]],
        (lambda p: kestoral.Integrator.from_poni_dict(GEOMETRY, radial_range=(0.2, 0.1)), RANGE_MESSAGE),
        *[(lambda p, f=f: kestoral.Integrator(p, polarization_factor=f), POLARIZATION_MESSAGE) for f in [NAN, INF, -INF]],
        (lambda p: kestoral.Integrator.from_poni_dict(GEOMETRY, polarization_factor=NAN), POLARIZATION_MESSAGE),
        (lambda p: kestoral.Integrator(p).set_polarization_factor(INF), POLARIZATION_MESSAGE),
        *[(lambda p, pair=pair: kestoral.Integrator(p, method=m).integrate2d(ring_image(), 4, 4, azimuthal_range=pair),
           message)
          for m in ["histogram", "counting"]
          for pair, message in [((NAN, 0.5), "azimuthal_range must be finite"),
                                ((INF, 0.5), "azimuthal_range must be finite"),
                                ((0.0, INF), "azimuthal_range must be finite"),
                                ((0.0, NAN), "azimuthal_step must be positive")]],
        (lambda p: kestoral.Integrator(p).batch2d([], 4, 4, azimuthal_range=(NAN, 0.5)), "azimuthal_range must be finite"),
    ],
)
def test_nonsense_settings_are_refused_where_they_enter(poni_path, call, message):
    with pytest.raises(ValueError) as caught:
        call(poni_path)
    assert str(caught.value) == message


def test_every_finite_polarization_factor_is_accepted(poni_path):
    # Taken by the constructor and the setter alike, with the same effect.
    image = ring_image()
    for factor in (-1e308, -1.0, 0.0, 0.5, 2.0, 1e308):
        constructed = kestoral.Integrator(poni_path, polarization_factor=factor).integrate1d(image, 10)
        changed = kestoral.Integrator(poni_path)
        changed.set_polarization_factor(factor)
        assert changed.integrate1d(image, 10).intensity == constructed.intensity, factor


def test_poni_file_is_read_before_options(tmp_path):
    with pytest.raises(ValueError, match="^Failed to load PONI: No such file or directory \\(os error 2\\)$"):
        kestoral.Integrator(str(tmp_path / "missing.poni"), method="bad")
    with pytest.raises(ValueError, match="^Failed to load PONI: Is a directory \\(os error 21\\)$"):
        kestoral.Integrator(str(tmp_path))


def test_poni_dictionary_conversions():
    with pytest.raises(TypeError):
        kestoral.Integrator.from_poni_dict({"distance": None})
    kestoral.Integrator.from_poni_dict({})
    kestoral.Integrator.from_poni_dict({"distance": 1})


def test_a_setter_after_caching_equals_a_fresh_construction(poni_path):
    image = ring_image()
    steps = [
        ("set_unit", ("2th_deg",), {"unit": "2th_deg"}),
        ("set_unit", ("q_nm^-1",), {"unit": "q_nm^-1"}),
        ("set_polarization_factor", (0.95,), {"unit": "q_nm^-1", "polarization_factor": 0.95}),
        ("set_method", ("counting",), {"unit": "q_nm^-1", "polarization_factor": 0.95, "method": "counting"}),
        ("set_method", ("pixel_split",), {"unit": "q_nm^-1", "polarization_factor": 0.95}),
        ("set_method", ("supersampled", 3), {"unit": "q_nm^-1", "polarization_factor": 0.95, "method": "ss", "n_ss": 3}),
        ("set_polarization_factor", (None,), {"unit": "q_nm^-1", "method": "ss", "n_ss": 3}),
    ]
    ai = kestoral.Integrator(poni_path)
    integrate(ai, image)
    for name, args, settings in steps:
        getattr(ai, name)(*args)
        fresh = kestoral.Integrator(poni_path, **settings)
        assert integrate(ai, image, errors=True) == integrate(fresh, image, errors=True), name


def test_an_alias_of_the_current_unit_changes_nothing(poni_path):
    ai = kestoral.Integrator(poni_path, unit="2th_deg")
    before = integrate(ai, ring_image())
    ai.set_unit("tth_deg")
    assert ai.get_unit() == "2th_deg"
    assert integrate(ai, ring_image()) == before


def test_q_unit_without_wavelength_changes_nothing(tmp_path):
    geometry = dict(GEOMETRY, wavelength=0.0)
    ai = kestoral.Integrator(write_poni(tmp_path / "nowave.poni", geometry), unit="2th_deg")
    before = integrate(ai, ring_image())
    with pytest.raises(ValueError, match=r"^Wavelength must be positive for q conversion$"):
        ai.set_unit("q_nm^-1")
    assert ai.get_unit() == "2th_deg"
    assert integrate(ai, ring_image()) == before


def test_masked_pixels_do_not_affect_the_result(integrator):
    image = ring_image()
    mask = np.zeros(image.shape, dtype=bool)
    mask[10:20, 5:30] = True
    integrator.set_mask(mask)
    disturbed = image.copy()
    disturbed[mask] = 1e9
    assert integrate(integrator, image) == integrate(integrator, disturbed)
    integrator.set_mask(mask.astype(np.uint8))
    assert integrate(integrator, image) == integrate(integrator, disturbed)
    integrator.clear_mask()
    assert integrate(integrator, image) != integrate(integrator, disturbed)


def test_tiff_mask_rows_are_flipped_like_tiff_images(integrator, tmp_path):
    image = ring_image()
    tiff_image = tmp_path / "image.tif"
    tifffile.imwrite(tiff_image, image)  # stored top row first; loaded bottom row first
    mask_rows = np.zeros(image.shape, dtype=np.uint8)
    mask_rows[0, 3] = 1  # file's top row
    tiff_mask = tmp_path / "mask.tif"
    tifffile.imwrite(tiff_mask, mask_rows)
    integrator.set_mask(str(tiff_mask))
    from_files = integrate(integrator, str(tiff_image))
    integrator.set_mask(np.flipud(mask_rows).copy())
    assert integrate(integrator, np.flipud(image).copy()) == from_files


def test_mask_shape_is_checked_at_integration(integrator):
    integrator.set_mask(np.zeros((3, 4), np.uint8))
    with pytest.raises(ValueError) as caught:
        integrator.integrate1d(np.ones((3, 5)), 10)
    assert str(caught.value) == (
        "assertion `left == right` failed: mask dim2 mismatch: mask = 4, data = 5\n  left: 4\n right: 5"
    )
    integrator.integrate1d(np.ones((3, 4)), 10)


@pytest.mark.parametrize(
    "mask, kind, message",
    [
        (np.zeros((2, 3), np.uint8, order="F"), ValueError, "Array must be C-contiguous (row-major) and uint8"),
        (np.zeros((3, 2), bool).T, ValueError, "Array must be C-contiguous (row-major) and bool"),
        (np.zeros((2, 2)), TypeError, None),
        (np.zeros((2, 2, 2), np.uint8), TypeError, None),
        (np.zeros((2, 2), np.int8), TypeError, None),
        ("/no/such/mask.tif", ValueError, "Failed to load mask TIFF: No such file or directory (os error 2)"),
    ],
)
def test_mask_input_errors_keep_the_previous_mask(integrator, mask, kind, message):
    image = ring_image()
    keep = np.zeros(image.shape, np.uint8)
    keep[:8] = 1
    integrator.set_mask(keep)
    expected = integrate(integrator, image)
    with pytest.raises(kind) as caught:
        integrator.set_mask(mask)
    if message:
        assert str(caught.value) == message
    else:
        assert str(caught.value).startswith("failed to extract enum MaskInput ('Path | ArrayU8 | ArrayBool')")
    # Only a value of the wrong type is the argument's conversion error.
    assert getattr(caught.value, "__notes__", []) == (["while processing 'mask'"] if kind is TypeError else [])
    assert integrate(integrator, image) == expected


def test_length_one_axes_are_not_judged_by_stride(integrator):
    # Accepted, and masking as their contiguous copies do.
    base = np.array([0, 1] + [0] * 14, np.uint8)
    for shape, strides in [((1, 3), (5, 1)), ((3, 1), (1, 7))]:
        strided = np.lib.stride_tricks.as_strided(base, shape=shape, strides=strides)
        image = np.arange(3.0).reshape(shape) + 1.0
        integrator.set_mask(strided)
        masked = integrator.integrate1d(image, 4).intensity
        integrator.set_mask(np.ascontiguousarray(strided))
        assert integrator.integrate1d(image, 4).intensity == masked, shape
    integrator.set_mask(np.lib.stride_tricks.as_strided(base, shape=(0, 5), strides=(5, 1)))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda ai, path: ai.integrate1d(path, 4), "Failed to load TIFF: "),
        (lambda ai, path: ai.integrate2d(path, 4, 4), "Failed to load TIFF: "),
        (lambda ai, path: ai.set_mask(path), "Failed to load mask TIFF: "),
        (lambda ai, path: kestoral.MultiIntegrator([kestoral.Integrator.from_poni_dict(GEOMETRY, radial_range=(0.0, 0.1))])
         .integrate1d([path], 4), "Failed to load TIFF for detector 0: "),
    ],
)
def test_a_path_with_a_nul_byte_is_refused(integrator, tmp_path, call, message):
    # Cut at the NUL, the path would name a file that loads.
    tifffile.imwrite(tmp_path / "t.tif", np.ones((4, 4), np.uint8))
    with pytest.raises(ValueError) as caught:
        call(integrator, str(tmp_path / "t.tif") + "\0missing")
    assert str(caught.value) == message + "file name contained an unexpected NUL byte"
    assert not hasattr(caught.value, "__notes__")
