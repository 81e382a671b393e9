"""Blocking batches: one BatchResult per input, in order, equal to single integrations."""
import os

import numpy as np
import pytest
import tifffile

import kestoral
from conftest import interrupt_python, ring_image, run_python


def fields(result):
    names = ["radial", "azimuthal", "intensity", "errors", "azimuthal_std", "n_radial", "n_azimuthal"]
    return {name: getattr(result, name) for name in names}


def loader_message(ai, path):
    """What integrate1d says about an unloadable file, without its prefix."""
    with pytest.raises(ValueError) as caught:
        ai.integrate1d(path, 4)
    prefix = "Failed to load TIFF: "
    assert str(caught.value).startswith(prefix)
    return str(caught.value)[len(prefix):]


@pytest.fixture
def files(tmp_path):
    """Two images of one shape, one of another, a missing and a truncated file; with duplicates."""
    paths = []
    for i, shape in enumerate([(64, 48), (64, 48), (40, 56)]):
        path = tmp_path / f"frame{i}.tif"
        tifffile.imwrite(path, ring_image(shape, centre_deg=2.0 + 0.3 * i).astype(np.float32))
        paths.append(str(path))
    truncated = tmp_path / "truncated.tif"
    truncated.write_bytes((tmp_path / "frame0.tif").read_bytes()[:300])
    missing = str(tmp_path / "missing.tif")
    good = paths
    return good, [good[0], missing, good[1], good[2], good[0], str(truncated), good[2], good[1]]


def check_against_singles(ai, inputs, results, single):
    assert len(results) == len(inputs)
    for item, (label, image) in zip(results, inputs):
        assert item.filename == label
        if isinstance(image, str) and image.endswith(("missing.tif", "truncated.tif")):
            assert item.result is None and item.error == loader_message(ai, image)
            assert not item.is_ok() and item.is_err()
        else:
            assert item.error is None, item.error
            assert fields(item.result) == fields(single(image))


@pytest.mark.parametrize("workers", [1, 3, 8, 100])
@pytest.mark.parametrize("threads", [1, 2])
def test_paths_keep_order_identity_and_errors(poni_path, files, workers, threads):
    ai = kestoral.Integrator(poni_path)
    _, paths = files
    for errors, std in [(False, False), (True, False), (False, True), (True, True)]:
        results = ai.batch1d(paths, 30, errors, workers, threads, azimuthal_std=std)
        check_against_singles(ai, [(p, p) for p in paths], results,
                              lambda image: ai.integrate1d(image, 30, errors, azimuthal_std=std))
    for errors, pair in [(False, None), (True, None), (False, (0.1, 0.5)), (True, (0.1, 0.5))]:
        results = ai.batch2d(paths, 12, 6, errors, pair, workers, threads)
        check_against_singles(ai, [(p, p) for p in paths], results,
                              lambda image: ai.integrate2d(image, 12, 6, errors, pair))
    ai.set_unit("2th_deg")  # no handle outlives the batch


@pytest.mark.parametrize("workers", [None, 1, 100])
def test_arrays_are_labelled_by_index_and_equal_singles(poni_path, workers):
    ai = kestoral.Integrator(poni_path, method="counting")
    images = [ring_image(shape, centre_deg=c) for shape, c in [((64, 48), 2.0), ((30, 20), 1.0), ((64, 48), 3.0)]]
    for errors, std in [(False, False), (True, False), (False, True), (True, True)]:
        results = ai.batch1d(images, 25, errors, workers, azimuthal_std=std)
        check_against_singles(ai, [(f"array[{i}]", a) for i, a in enumerate(images)], results,
                              lambda image: ai.integrate1d(image, 25, errors, azimuthal_std=std))
    stacked = np.stack([images[0], images[2]])  # a 3-D array is a sequence of 2-D arrays
    assert [r.filename for r in ai.batch1d(stacked, 25)] == ["array[0]", "array[1]"]


def test_mask_of_some_shapes_fails_only_those_items(poni_path, files, capfd):
    ai = kestoral.Integrator(poni_path)
    good, _ = files
    ai.set_mask(np.zeros((64, 48), np.uint8))
    paths = [good[2], good[0], good[2], good[1]] * 3
    for workers in [1, 2, 12]:
        results = ai.batch1d(paths, 20, num_workers=workers)
        assert [r.filename for r in results] == paths
        assert [r.is_ok() for r in results] == [p != good[2] for p in paths]
        assert all(r.error.startswith("assertion `left == right` failed: mask dim1 mismatch: mask = 64, data = 40")
                   for r in results if r.is_err())
    # A mask of another shape is the caller's mistake, not reported as an internal fault.
    report = capfd.readouterr().err
    assert "internal fault" not in report and "Worker thread panicked" not in report
    # An array batch has no per-item errors: an error ends the call, and must not cut
    # short the items running next to it.
    ai.set_mask(np.zeros((200, 150), np.uint8))
    with pytest.raises(ValueError, match="mask dim1 mismatch: mask = 200, data = 40"):
        ai.batch1d([np.ones((200, 150)), np.ones((40, 56))] * 8, 20, azimuthal_std=True)


def bits(values):
    return None if values is None else np.asarray(values, np.float64).view(np.uint64)


def test_distinct_images_of_one_shape_match_singles_bit_for_bit(poni_path, tmp_path):
    # Large enough for rows that are walked in bands and split over threads; NaN and
    # negative pixels make a mix-up between images show in the bits.
    rng = np.random.default_rng(5)
    paths = []
    for i in range(7):
        image = ring_image((256, 256), centre_deg=1.0 + 0.4 * i) + rng.normal(0.0, 30.0, (256, 256))
        image[rng.integers(0, 256, 5), rng.integers(0, 256, 5)] = np.nan
        paths.append(str(tmp_path / f"image{i}.tif"))
        tifffile.imwrite(paths[-1], image.astype(np.float32))
    # One worker pairs the missing file with an image and ends on a lone image.
    paths.insert(3, str(tmp_path / "missing.tif"))
    for method in ["pixel_split", "counting"]:
        ai = kestoral.Integrator(poni_path, method=method)
        for mask in [None, (np.arange(256 * 256) % 7 == 0).reshape(256, 256).astype(np.uint8)]:
            if mask is not None:
                ai.set_mask(mask)
            for errors in [False, True]:
                for workers in [1, 2]:
                    results = ai.batch1d(paths, 20, errors, workers)
                    assert [r.filename for r in results] == paths
                    for path, item in zip(paths, results):
                        if path.endswith("missing.tif"):
                            assert item.error == loader_message(ai, path)
                            continue
                        single = ai.integrate1d(path, 20, errors)
                        for name in ["radial", "intensity", "errors"]:
                            assert np.array_equal(bits(getattr(item.result, name)), bits(getattr(single, name)))


def test_every_file_layout_matches_singles_bit_for_bit(poni_path, tmp_path):
    # Files are decoded bottom row first and summed a strip of rows at a time;
    # every layout the decoder knows must give the bits of a single integration.
    rng = np.random.default_rng(9)
    image = ring_image((90, 70), centre_deg=2.0) + rng.normal(0.0, 30.0, (90, 70))
    image[rng.integers(0, 90, 4), rng.integers(0, 70, 4)] = np.nan
    layouts = [
        ({}, np.float32),
        ({"rowsperstrip": 7}, np.float32),
        ({"rowsperstrip": 13, "compression": "zlib"}, np.float32),
        ({"tile": (16, 32)}, np.float32),
        ({"byteorder": ">"}, np.float64),
        ({"rowsperstrip": 10}, np.uint16),
    ]
    paths = []
    for i, (options, dtype) in enumerate(layouts):
        values = np.nan_to_num(np.abs(image), nan=7.0) if dtype == np.uint16 else image
        paths.append(str(tmp_path / f"layout{i}.tif"))
        tifffile.imwrite(paths[-1], values.astype(dtype), **options)
    mask = (np.arange(90 * 70) % 5 == 0).reshape(90, 70).astype(np.uint8)
    # 70000 points make a strip index larger than the table: those files go whole.
    for method, n_points, errors in [("pixel_split", 40, False), ("pixel_split", 40, True), ("counting", 70000, True)]:
        ai = kestoral.Integrator(poni_path, method=method)
        ai.set_mask(mask)
        results = ai.batch1d(paths * 2, n_points, errors, num_workers=2, num_threads=2)
        assert [r.filename for r in results] == paths * 2
        for path, item in zip(paths * 2, results):
            single = ai.integrate1d(path, n_points, errors)
            for name in ["radial", "intensity", "errors"]:
                assert np.array_equal(bits(getattr(item.result, name)), bits(getattr(single, name))), (path, name)


def test_unusable_azimuthal_pair_is_each_items_error(poni_path, files):
    ai = kestoral.Integrator(poni_path)
    good, _ = files
    results = ai.batch2d(good, 10, 36, azimuthal_range=(0.0, 0.0), num_workers=2)
    assert [r.error for r in results] == ["azimuthal_step must be positive"] * 3


def test_batch_result_record(poni_path, tmp_path):
    ai = kestoral.Integrator(poni_path)
    odd = str(tmp_path / 'quote"and\\back.tif')
    failed, = ai.batch1d([odd], 10)
    assert repr(failed) == f"BatchResult({odd}, error={failed.error})"
    ok, = ai.batch1d([ring_image()], 10)
    assert repr(ok) == "BatchResult(array[0], ok)"
    first, second = ok.result, ok.result
    assert first is not second and fields(first) == fields(second)
    assert first.n_radial is None and first.azimuthal is None and first.errors is None
    with pytest.raises(TypeError):
        kestoral.BatchResult()
    assert kestoral.BatchResult.__doc__.splitlines()[0] == "Result of a single file in a batch integration."


@pytest.mark.parametrize("call, kind, message", [
    (lambda ai: ai.batch1d([], 0, num_workers=0), ValueError, "n_points must be positive"),
    (lambda ai: ai.batch1d([np.ones((4, 4))], 4, num_threads=0), ValueError, "num_threads must be > 0"),
    (lambda ai: ai.batch1d([], 4, num_workers=0, num_threads=0), ValueError, "num_threads must be > 0"),
    (lambda ai: ai.batch1d([], 4, num_workers=0), ValueError, "num_workers must be > 0"),
    (lambda ai: ai.batch1d([np.ones((4, 4)), np.ones((4, 8))[:, ::2]], 4), ValueError,
     "Array must be C-contiguous (row-major) and float64"),
    (lambda ai: ai.batch1d([np.ones((4, 4)), np.zeros((0, 5))], 4), ValueError, "image has no pixels (0 x 5)"),
    (lambda ai: ai.batch2d([], 0, 4), ValueError, "n_radial must be positive"),
    (lambda ai: ai.batch2d([], 4, 0, num_workers=0), ValueError, "n_azimuthal must be positive"),
    (lambda ai: ai.batch2d([], 2**33, 2**32), ValueError, "n_radial * n_azimuthal is too large"),
    (lambda ai: ai.batch2d([], 4, 4, num_workers=0), ValueError, "num_workers must be > 0"),
])
def test_refusals(integrator, call, kind, message):
    with pytest.raises(kind) as caught:
        call(integrator)
    assert str(caught.value) == message


def test_empty_and_tuple_inputs(integrator, files):
    good, _ = files
    assert integrator.batch1d([], 4) == [] and integrator.batch2d((), 4, 4) == []
    assert [r.filename for r in integrator.batch1d(tuple(good), 4)] == good


def test_no_deadlock_under_shape_changes_on_a_small_pool(poni_path):
    code = f"""
import numpy as np, kestoral
kestoral.set_rayon_threads(2)
ai = kestoral.Integrator({poni_path!r})
rng = np.random.default_rng(3)
same = [rng.random((12, 10)) for _ in range(64)]
mixed = [rng.random((12, 10) if i % 2 else (9, 14)) for i in range(64)]
for images in (same, mixed):
    for std in (False, True):
        results = ai.batch1d(images, 16, True, azimuthal_std=std)
        assert [r.filename for r in results] == [f"array[{{i}}]" for i in range(64)]
        for r, image in zip(results, images):
            single = ai.integrate1d(image, 16, True, azimuthal_std=std)
            assert r.result.intensity == single.intensity and r.result.errors == single.errors
print("done")
"""
    done = run_python(code, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "done", done.stderr[-2000:]


def test_a_path_batch_leaves_the_global_pool_unmade(poni_path, files):
    good, _ = files
    code = f"""
import kestoral
ai = kestoral.Integrator({poni_path!r})
assert ai.batch1d({good!r}, 10)[0].is_ok()
kestoral.set_rayon_threads(3)
print(kestoral.rayon_num_threads())
"""
    done = run_python(code)
    assert done.returncode == 0 and done.stdout.strip() == "3", done.stderr[-2000:]


# Each child starts a long call after "go", which SIGINT interrupts. `settle` runs after
# the KeyboardInterrupt; then a batch on the same integrator must still work. `within`:
# seconds from the signal to the KeyboardInterrupt.
INTERRUPTED_CALLS = {
    # thousands of files: the batch stops handing them out, so its threads end soon
    "batch1d paths": dict(setup="", call="ai.batch1d([PATH] * 4000, 100, num_workers=2, num_threads=1)",
                          settle="wait_settable(5)"),
    "batch2d paths": dict(setup="", call="ai.batch2d([PATH] * 3000, 40, 8, num_workers=2, num_threads=1)",
                          settle="wait_settable(5)"),
    "multi-detector batch1d": dict(setup="ai = kestoral.Integrator(PONI, radial_range=(0.0, 0.5))\n"
                                         "multi = kestoral.MultiIntegrator([ai])",
                                   call="multi.batch1d([[PATH]] * 1000, 100)", settle="del multi; wait_settable(5)"),
    # a cold table of a fine supersampling: the first array alone takes seconds
    "batch1d arrays": dict(setup="ai = kestoral.Integrator(PONI, method='supersampled', n_ss=16)",
                           call="ai.batch1d([np.ones((1024, 1024))] * 3, 100)", settle="wait_settable(60)"),
    # the call fills the work queue while its one worker builds such a table
    "batch2d_iter arrays": dict(setup="ai = kestoral.Integrator(PONI, method='supersampled', n_ss=16)",
                                call="ai.batch2d_iter([np.ones((1024, 1024))] * 4, 40, 8, num_workers=1)",
                                settle="wait_settable(60)"),
    # the feeder sleeps in the generator; the stream stays usable after the interrupt
    "stream": dict(setup="stream = ai.batch1d_iter(slow_frames(), 10)", call="next(stream)",
                   settle="assert next(stream).filename == 'iter[0]'"),
    # a lazy frame source read while the arguments are converted
    "batch1d reading": dict(setup="", call="ai.batch1d(LazyFrames(), 100)", settle="", within=0.5),
    "batch2d reading": dict(setup="", call="ai.batch2d(LazyFrames(PATH), 40, 8)", settle="", within=0.5),
    "batch1d_iter reading": dict(setup="LazyFrames.__len__ = lambda self: 10**6",
                                 call="ai.batch1d_iter(LazyFrames(), 100)", settle="", within=0.5),
    "multi-detector reading": dict(setup="multi = kestoral.MultiIntegrator([kestoral.Integrator(PONI, "
                                         "radial_range=(0.0, 0.5))])",
                                   call="multi.batch1d(LazyFrames([np.ones((8, 8))]), 100)", settle="del multi",
                                   within=0.5),
    "calibration reading": dict(setup="", call="kestoral.estimate_ring_center(LazyFrames((1.0, 2.0)))", settle="",
                                within=0.5),
    # a thousand arrays take seconds to copy into frames
    "batch1d copying": dict(setup="", call="ai.batch1d([BIG] * 1000, 100)", settle="", within=0.5),
    "batch1d_iter copying": dict(setup="", call="ai.batch1d_iter([BIG] * 1000, 100)", settle="wait_settable(5)",
                                 within=0.5),
    "batch2d_iter copying": dict(setup="", call="ai.batch2d_iter([BIG] * 1000, 40, 8)", settle="wait_settable(5)",
                                 within=0.5),
}

INTERRUPTED_CHILD = """
import time, numpy as np, kestoral
kestoral.set_rayon_threads(1)
PATH, PONI = {path!r}, {poni!r}
BIG = np.ones((512, 512))
ai = kestoral.Integrator(PONI)
def slow_frames():
    time.sleep(1.5)
    yield np.ones((8, 8))
class LazyFrames:  # a frame source without a length: read until it ends
    def __init__(self, item=None):
        self.item = np.ones((8, 8)) if item is None else item
    def __getitem__(self, i):
        time.sleep(0.01)
        return self.item
def wait_settable(seconds):
    deadline = time.monotonic() + seconds
    while True:
        try:
            return ai.set_unit("2th_rad")
        except ValueError:
            assert time.monotonic() < deadline, "the batch's threads ran on"
            time.sleep(0.01)
{setup}
"""

INTERRUPTED_AFTER = """
{settle}
later = ai.batch1d([PATH, PATH], 100, num_workers=2)
assert [r.error for r in later] == [None, None]
"""


@pytest.fixture
def large_tiff(tmp_path):
    path = str(tmp_path / "large.tif")
    tifffile.imwrite(path, ring_image((1024, 1024)).astype(np.float32))
    return path


def interrupt_child(poni_path, path, case, env=None):
    spec = INTERRUPTED_CALLS[case]
    before = INTERRUPTED_CHILD.format(path=path, poni=poni_path, setup=spec["setup"])
    after = INTERRUPTED_AFTER.format(settle=spec["settle"])
    interrupt_python(before, spec["call"], after, spec.get("within", 1.0), env)


@pytest.mark.parametrize("case", INTERRUPTED_CALLS)
def test_ctrl_c_ends_a_long_batch_promptly(poni_path, large_tiff, case):
    interrupt_child(poni_path, large_tiff, case)


# The timed waits run on the monotonic clock: a wall clock that reads an hour ahead of
# the one the system waits on (as after a step back) must not hold Ctrl-C off.
@pytest.mark.parametrize("case", ["batch1d paths", "batch1d arrays", "batch2d_iter arrays", "stream"])
def test_ctrl_c_is_prompt_whatever_the_wall_clock_says(poni_path, large_tiff, preload_shim, case):
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), preload_shim("wall_clock_ahead.c")]))
    interrupt_child(poni_path, large_tiff, case, {"LD_PRELOAD": preload})
