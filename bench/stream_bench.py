"""Streamed against blocking path batches, from Python, on the batch workload: 8 distinct
2048 x 2048 float32 TIFF files repeated to 100 paths, 1000 points, default worker counts.

With no argument: both in one process, alternating, best of 5, and the time to the first
streamed result. With `--mode blocking|stream FOLDER`: one batch over files that
`--write FOLDER` made, for whole-process timing."""
import pathlib
import sys
import tempfile
import time

import numpy as np

SIDE, DISTINCT, PATHS, POINTS = 2048, 8, 100, 1000
PONI = "PixelSize1: 1e-4\nPixelSize2: 1e-4\nDistance: 0.1\nPoni1: 0.1\nPoni2: 0.1\nWavelength: 1e-10\n"


def write_files(folder):
    import tifffile

    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "bench.poni").write_text(PONI)
    rng = np.random.default_rng(100)
    for i in range(DISTINCT):
        image = (rng.random((SIDE, SIDE)) * 1000).astype(np.float32)
        tifffile.imwrite(folder / f"frame{i}.tif", image, rowsperstrip=64)


def setup(folder):
    import kestoral

    folder = pathlib.Path(folder)
    ai = kestoral.Integrator(str(folder / "bench.poni"), method="pixel_split")
    paths = [str(folder / f"frame{i % DISTINCT}.tif") for i in range(PATHS)]
    ai.integrate1d(paths[0], POINTS)  # maps and table, once
    return ai, paths


def blocking(ai, paths):
    results = ai.batch1d(paths, POINTS)
    assert all(r.is_ok() for r in results)


def streamed(ai, paths):
    """Seconds to the first result."""
    start = time.perf_counter()
    first = None
    for r in ai.batch1d_iter(paths, POINTS):
        if first is None:
            first = time.perf_counter() - start
        assert r.is_ok()
    return first


def compare(folder):
    ai, paths = setup(folder)
    best_blocking = best_stream = best_first = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        blocking(ai, paths)
        best_blocking = min(best_blocking, time.perf_counter() - t0)
        t0 = time.perf_counter()
        first = streamed(ai, paths)
        best_stream = min(best_stream, time.perf_counter() - t0)
        best_first = min(best_first, first)
    print(f"batch1d                      {best_blocking:7.3f} s  {PATHS / best_blocking:7.1f} images/s")
    print(f"batch1d_iter, Python loop    {best_stream:7.3f} s  {PATHS / best_stream:7.1f} images/s")
    print(f"stream / blocking rate: {best_blocking / best_stream:.2f}; first streamed result after {best_first * 1e3:.0f} ms")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--write":
        write_files(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "--mode":
        ai, paths = setup(sys.argv[3])
        (blocking if sys.argv[2] == "blocking" else streamed)(ai, paths)
    else:
        with tempfile.TemporaryDirectory() as folder:
            write_files(folder)
            compare(folder)
