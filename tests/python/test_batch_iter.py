"""Streaming batches: results in input order, as the single-image methods give them."""
import concurrent.futures
import itertools
import os
import pathlib
import threading
import time

import numpy as np
import pytest
import tifffile

import kestoral
from conftest import ring_image, run_python
from test_batch import check_against_singles, fields, files, loader_message  # noqa: F401 (fixture)


def drain(stream):
    """Every result, with the progress seen before each one."""
    results, progress = [], []
    while True:
        progress.append(stream.progress)
        try:
            results.append(next(stream))
        except StopIteration:
            return results, progress


def wait_until_settable(ai, seconds=60):
    """The setters work again once the last producer has ended."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            ai.set_unit("2th_rad")
            return
        except ValueError:
            assert time.monotonic() < deadline, "producers never ended"
            time.sleep(0.01)


@pytest.mark.parametrize("workers", [1, 3, 100])
def test_paths_stream_in_order_equal_to_singles(poni_path, files, workers):
    ai = kestoral.Integrator(poni_path)
    _, paths = files
    for errors, std in [(False, False), (True, False), (False, True), (True, True)]:
        stream = ai.batch1d_iter(paths, 30, errors, workers, 1, azimuthal_std=std)
        assert (stream.total, stream.completed, stream.progress) == (len(paths), 0, 0.0)
        results, progress = drain(stream)
        assert progress == [i / len(paths) for i in range(len(paths) + 1)]
        check_against_singles(ai, [(p, p) for p in paths], results,
                              lambda image: ai.integrate1d(image, 30, errors, azimuthal_std=std))
    for errors, pair in [(False, None), (True, (0.1, 0.5))]:
        results = list(ai.batch2d_iter(tuple(paths), 12, 6, errors, pair, workers))
        check_against_singles(ai, [(p, p) for p in paths], results,
                              lambda image: ai.integrate2d(image, 12, 6, errors, pair))
    wait_until_settable(ai)


@pytest.fixture(scope="module")
def large_files(tmp_path_factory):
    """A PONI and 8 float32 files of 1024 x 1024: a pixel-splitting table of ~100 MB to build."""
    folder = tmp_path_factory.mktemp("large")
    from conftest import write_poni

    image = ring_image((1024, 1024)).astype(np.float32)
    paths = [str(folder / f"frame{i}.tif") for i in range(8)]
    for i, path in enumerate(paths):
        tifffile.imwrite(path, image * np.float32(1 + i / 8))
    return write_poni(folder / "detector.poni"), paths


COLD_STREAM = """
import numpy as np, kestoral, tifffile
paths, kind, warm = {paths!r}, {kind!r}, {warm!r}
peak = lambda: next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:")) << 10
images = paths if kind == "paths" else [tifffile.imread(path).astype(np.float64) for path in paths]
ai = kestoral.Integrator({poni!r}, unit="2th_deg")
before = peak()
if warm:
    ai.integrate1d(paths[0], 1000)
build = peak() - before
results = list(ai.batch1d_iter(iter(images) if kind == "iterable" else images, 1000, num_workers=8, num_threads=1))
assert len(results) == 8 and all(r.is_ok() for r in results)
print(build, peak())
"""


@pytest.mark.skipif(bool(os.environ.get("KESTORAL_SANITIZED")), reason="the sanitizer's allocator keeps what is freed")
@pytest.mark.parametrize("kind", ["paths", "arrays", "iterable"])
def test_a_cold_stream_builds_its_table_once(large_files, kind):
    # Path chunks, the array map and the work queue, 8 at once on a fresh integrator:
    # a table apiece would hold several builds at once, one build among them costs at
    # most one build's memory over the same stream on an integrator that has the table.
    poni, paths = large_files
    peaks = {}
    for warm in (False, True):
        child = run_python(COLD_STREAM.format(paths=paths, kind=kind, warm=warm, poni=poni))
        assert child.returncode == 0, child.stderr[-2000:]
        peaks[warm] = [int(word) for word in child.stdout.split()]
    one_build, warm_peak = peaks[True]
    assert peaks[False][1] < warm_peak + one_build, (peaks, kind)


def test_arrays_stream_in_order_on_every_producer(poni_path):
    ai = kestoral.Integrator(poni_path, method="counting")
    # A large first image finishes after the small ones behind it.
    images = [ring_image((400, 300), centre_deg=2.0)] + [ring_image((30, 20), centre_deg=1.0 + i / 10) for i in range(12)]
    labelled = [(f"array[{i}]", a) for i, a in enumerate(images)]
    for errors, std in [(False, False), (True, False), (False, True), (True, True)]:
        stream = ai.batch1d_iter(images, 25, errors, azimuthal_std=std)
        results, progress = drain(stream)
        assert stream.total == len(images) and progress[-1] == 1.0
        check_against_singles(ai, labelled, results, lambda image: ai.integrate1d(image, 25, errors, azimuthal_std=std))
    for errors, pair in [(False, None), (True, (0.1, 0.5))]:
        results = list(ai.batch2d_iter(images, 10, 8, errors, pair, num_workers=1))
        check_against_singles(ai, labelled, results, lambda image: ai.integrate2d(image, 10, 8, errors, pair))
    stack = np.stack(images[1:4])  # a 3-D array is a list of 2-D arrays
    stream = ai.batch1d_iter(stack, 25)
    assert stream.total == 3 and [r.filename for r in stream] == ["array[0]", "array[1]", "array[2]"]


def test_input_forms(integrator, files):
    good, _ = files
    image = ring_image((64, 48))
    cases = [
        ([], 0, []),
        ((), 0, []),
        (tuple(good), len(good), good),
        ([good[0], image], 0, [good[0], "iter[1]"]),  # mixed: streamed through the feeder
        ("ab", 0, ["a", "b"]),  # a bare str is an iterable of one-letter paths
        (lambda: iter([image, good[1]]), 0, ["iter[0]", good[1]]),
        ({good[2]: 1}, 0, [good[2]]),
    ]
    for images, total, names in cases:
        fresh = images if callable(images) else lambda: images
        for stream in (integrator.batch1d_iter(fresh(), 10), integrator.batch2d_iter(fresh(), 6, 4)):
            assert stream.total == total and (stream.progress is None) == (total == 0)
            assert iter(stream) is stream
            assert [r.filename for r in stream] == names
            with pytest.raises(StopIteration):
                next(stream)
            assert stream.completed == len(names)


def test_generator_failures_end_the_stream_in_place(integrator, tmp_path):
    image = ring_image((64, 48))
    path = str(tmp_path / "frame.tif")
    tifffile.imwrite(path, image.astype(np.float32))

    class StrFails(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    def raising(exception):
        yield path
        yield image
        raise exception

    item_message = "error: ValueError: Iterator item 1 must be a file path (str) or a 2D float64 numpy array"
    contiguity = "error: ValueError: Array must be C-contiguous (row-major) and float64"
    cases = [
        (raising(ValueError("boom")), [None, None, "error: ValueError: boom"]),
        (raising(KeyError("k")), [None, None, "error: KeyError: 'k'"]),
        (raising(StrFails()),
         [None, None, f"error: {StrFails.__qualname__}: <exception str() failed>"]),
        (iter([path, 7, path]), [None, item_message]),
        (iter([path, image.astype(np.float32), path]), [None, item_message]),
        (iter([path, np.stack([image, image]), path]), [None, item_message]),
        (iter([path, pathlib.Path(path), path]), [None, item_message]),
        (iter([path, b"frame.tif", path]), [None, item_message]),
        (iter([path, np.ones((3, 4)).T, path]), [None, contiguity]),
        (iter([path, "\udc80", path]), [None, "error: ValueError: 'utf-8' codec can't encode character '\\udc80'"
                                               " in position 0: surrogates not allowed"]),
        (raising(ValueError("nul \0 inside")), [None, None, "error: ValueError: nul \0 inside"]),
    ]
    for items, errors in cases:
        pulled = []

        def counted():
            for item in items:
                pulled.append(item)
                yield item

        results = list(integrator.batch1d_iter(counted(), 20, num_workers=2))
        assert [r.error for r in results] == errors
        assert [r.filename for r in results] == [path, "iter[1]", "iter[2]"][: len(errors)]
        assert len(pulled) == 2  # nothing is asked for after the failure
        for r in results[:-1]:
            assert fields(r.result) == fields(integrator.integrate1d(path if r.filename == path else image, 20))


class FrameSource:
    """A lazy sequence of frames that counts its reads; an endless one ignores its end."""

    def __init__(self, n, endless=False, fail_at=None, length=None):
        self.n, self.endless, self.fail_at, self.length, self.reads = n, endless, fail_at, length, 0

    def __len__(self):
        return self.n if self.length is None else self.length

    def __getitem__(self, i):
        if i == self.fail_at:
            raise OSError(f"frame {i} unreadable")
        if i >= self.n and not self.endless:
            raise IndexError(i)
        self.reads += 1
        return np.full((8, 6), 1.0 + i)


class WithoutLength(FrameSource):
    __len__ = None


def test_sequences_are_read_once_and_no_further_than_their_length(integrator):
    calls = [
        lambda images: integrator.batch1d(images, 10),
        lambda images: list(integrator.batch1d_iter(images, 10)),
        lambda images: list(integrator.batch2d_iter(images, 6, 4)),
    ]
    for call in calls:
        for source in [FrameSource(200), FrameSource(30, endless=True), FrameSource(2, length=2**20)]:
            results = call(source)
            assert source.reads == source.n and len(results) == source.n
            assert [r.filename for r in results] == [f"array[{i}]" for i in range(source.n)]
            assert all(r.is_ok() for r in results)
    # One that only iterates streams, however long it is.
    endless = WithoutLength(10, endless=True)
    stream = integrator.batch1d_iter(endless, 10)
    assert stream.total == 0 and [r.filename for r, _ in zip(stream, range(5))] == [f"iter[{i}]" for i in range(5)]
    del stream
    # What the read gave streams as it came: the frames before the failure, then the failure.
    failing = FrameSource(6, fail_at=3)
    results = list(integrator.batch1d_iter(failing, 10))
    assert [r.error for r in results] == [None, None, None, "error: OSError: frame 3 unreadable"]
    assert [r.filename for r in results] == ["iter[0]", "iter[1]", "iter[2]", "iter[3]"] and failing.reads == 3


def test_generator_cleanup_runs_once_the_stream_is_done(integrator):
    closed, go_on = [], threading.Event()

    def frames():
        try:
            yield ring_image((64, 48))
            go_on.wait()
            yield 7  # ends the stream; the generator is never exhausted
        finally:
            closed.append(True)

    stream = integrator.batch1d_iter(frames(), 10)
    first = next(stream)
    threading.Timer(0.2, go_on.set).start()  # while the next call waits
    second = next(stream)
    deadline = time.monotonic() + 20
    while not closed and time.monotonic() < deadline:  # no call into the module meanwhile
        time.sleep(0.01)
    assert closed == [True]
    assert first.is_ok() and second.error.startswith("error: ValueError: Iterator item 1")


def test_stop_iteration_subclass_ends_the_stream(integrator):
    class Done(StopIteration):
        pass

    class Once:
        def __init__(self):
            self.given = False

        def __iter__(self):
            return self

        def __next__(self):
            if self.given:
                raise Done()
            self.given = True
            return ring_image((64, 48))

    assert [r.filename for r in integrator.batch1d_iter(Once(), 10)] == ["iter[0]"]


def test_empty_array_item_is_its_own_error(integrator):
    results = list(integrator.batch1d_iter(iter([np.zeros((0, 5)), ring_image((64, 48))]), 10))
    assert results[0].filename == "iter[0]" and results[0].error == "image has no pixels (0 x 5)"
    assert results[1].is_ok()


def test_setters_refuse_while_producers_live_also_after_the_drop(poni_path):
    ai = kestoral.Integrator(poni_path)
    release = threading.Event()

    def blocked():
        yield ring_image((64, 48))
        release.wait()

    stream = ai.batch1d_iter(blocked(), 10, num_workers=2)
    assert next(stream).is_ok()
    del stream
    with pytest.raises(ValueError, match="Integrator is in use by a batch operation"):
        ai.set_unit("2th_deg")
    assert ai.integrate1d(ring_image((64, 48)), 10).intensity  # integration still works
    release.set()
    wait_until_settable(ai)


def test_iterator_is_exclusively_borrowed_while_it_waits(integrator):
    release = threading.Event()

    def slow():
        release.wait()
        yield ring_image((64, 48))

    stream = integrator.batch1d_iter(slow(), 10)
    got = []
    waiter = threading.Thread(target=lambda: got.append(next(stream)))
    waiter.start()
    deadline = time.monotonic() + 30
    while True:  # until the waiter holds the iterator
        try:
            stream.progress
        except RuntimeError as error:
            assert str(error) == "Already mutably borrowed"
            break
        assert time.monotonic() < deadline
        time.sleep(0.005)
    with pytest.raises(RuntimeError, match="Already borrowed"):
        next(stream)
    release.set()
    waiter.join(30)
    assert got and got[0].filename == "iter[0]" and stream.completed == 1


@pytest.mark.parametrize("call, kind, message", [
    (lambda ai: ai.batch1d_iter(5, 0, num_threads=0), ValueError, "n_points must be positive"),
    (lambda ai: ai.batch1d_iter(5, 4, num_workers=0, num_threads=0), ValueError, "num_threads must be > 0"),
    (lambda ai: ai.batch1d_iter(5, 4, num_workers=0), ValueError, "num_workers must be > 0"),
    (lambda ai: ai.batch1d_iter(5, 4), ValueError,
     "images must be a list of file paths, a list of numpy arrays, or an iterable/generator"),
    (lambda ai: ai.batch2d_iter(None, 4, 4), ValueError,
     "images must be a list of file paths, a list of numpy arrays, or an iterable/generator"),
    (lambda ai: ai.batch1d_iter([np.ones((4, 4)), np.ones((4, 4)), np.ones((4, 8))[:, ::2]], 4), ValueError,
     "Array must be C-contiguous (row-major) and float64"),
    (lambda ai: ai.batch2d_iter([np.ones((4, 4)), np.ones((4, 4))[::-1]], 4, 4), ValueError,
     "Array must be C-contiguous (row-major) and float64"),
    (lambda ai: ai.batch2d_iter([], 0, 4), ValueError, "n_radial must be positive"),
    (lambda ai: ai.batch2d_iter([], 4, 0, num_threads=0), ValueError, "n_azimuthal must be positive"),
])
def test_refusals(integrator, call, kind, message):
    with pytest.raises(kind) as caught:
        call(integrator)
    assert str(caught.value) == message


def test_endless_iterator_and_mixed_shapes_on_a_small_pool(poni_path):
    code = f"""
import itertools, numpy as np, kestoral
kestoral.set_rayon_threads(2)
ai = kestoral.Integrator({poni_path!r})
image = np.random.default_rng(1).random((40, 30))
stream = ai.batch1d_iter(itertools.repeat(image), 16)  # a C-level iterator that never ends
taken = [r for r, _ in zip(stream, range(20))]
assert [r.filename for r in taken] == [f"iter[{{i}}]" for i in range(20)]
del stream
rng = np.random.default_rng(3)
mixed = [rng.random((12, 10) if i % 2 else (9, 14)) for i in range(40)]
for std in (False, True):
    for stream in (ai.batch1d_iter(mixed, 16, True, azimuthal_std=std), ai.batch1d_iter(iter(mixed), 16, True, 2, 1,
                   azimuthal_std=std)):
        for r, a in zip(stream, mixed):
            assert r.result.intensity == ai.integrate1d(a, 16, True, azimuthal_std=std).intensity
for r, a in zip(ai.batch2d_iter(mixed, 8, 4, num_workers=2), mixed):
    assert r.result.intensity == ai.integrate2d(a, 8, 4).intensity
print("done")
"""
    done = run_python(code, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "done", done.stderr[-2000:]


def test_exit_while_streams_run(poni_path, tmp_path):
    path = str(tmp_path / "large.tif")
    tifffile.imwrite(path, ring_image((256, 256)).astype(np.float32))
    code = f"""
import itertools, numpy as np, kestoral
ai = kestoral.Integrator({poni_path!r})
paths = ai.batch1d_iter([{path!r}] * 5000, 100, num_workers=2)
def frames():
    while True:
        yield np.ones((64, 48))
generated = ai.batch1d_iter(frames(), 20)
repeated = ai.batch2d_iter(itertools.repeat(np.ones((64, 48))), 10, 4)
next(paths), next(generated), next(repeated)
"""
    for _ in range(3):
        done = run_python(code, timeout=120)
        assert (done.returncode, done.stderr) == (0, "")


def test_exit_right_after_a_generator_stream_starts_is_quiet(poni_path):
    # The feeder then meets the interpreter finalizing, in most runs before it attached.
    code = f"""
import numpy as np, kestoral
ai = kestoral.Integrator({poni_path!r})
ai.batch1d_iter((np.ones((8, 8)) for _ in range(3)), 10)
"""
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda _: run_python(code, timeout=60), range(40)))
    assert [(run.returncode, run.stderr) for run in runs] == [(0, "")] * 40
