"""Cold batches: a fresh integrator per run, whose first batch builds the maps and the
pixel-splitting table, on 8 distinct 2048 x 2048 float32 TIFF files, 1000 points,
one thread per worker. Each run is a child process of its own; its processor time
(user + system) and peak resident memory come from the kernel's accounting of that
child; the wall time includes its start-up. A streamed batch should cost what the blocking batch of the same input does.

With no argument: every row, once (`--repeat N`: the best of N for each figure).
`--run INPUT MODE WORKERS FOLDER` is one child's run."""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

SIDE, FILES, POINTS, THREADS = 2048, 8, 1000, 1
PONI = ("PixelSize1: 75e-6\nPixelSize2: 75e-6\nDistance: 0.12\nPoni1: 0.061\nPoni2: 0.094\n"
        "Rot1: 0.021\nRot2: -0.013\nRot3: 0.007\nWavelength: 1e-10\n")
ROWS = [("paths", "blocking"), ("paths", "streamed"), ("arrays", "blocking"), ("arrays", "streamed"),
        ("iterable", "streamed")]


def write_files(folder):
    import tifffile

    folder = pathlib.Path(folder)
    (folder / "detector.poni").write_text(PONI)
    rng = np.random.default_rng(7)
    for i in range(FILES):
        tifffile.imwrite(folder / f"frame{i}.tif", (rng.random((SIDE, SIDE)) * 1000).astype(np.float32),
                         rowsperstrip=64)


def run(kind, mode, workers, folder):
    import kestoral

    folder = pathlib.Path(folder)
    paths = [str(folder / f"frame{i}.tif") for i in range(FILES)]
    if kind == "paths":
        images = paths
    else:
        import tifffile

        images = [tifffile.imread(path).astype(np.float64) for path in paths]
        if kind == "iterable":
            images = iter(images)
    ai = kestoral.Integrator(str(folder / "detector.poni"), unit="2th_deg")
    counts = dict(num_workers=workers, num_threads=THREADS)
    if mode == "blocking":
        results = ai.batch1d(images, POINTS, **counts)
    else:
        results = list(ai.batch1d_iter(images, POINTS, **counts))
    assert len(results) == FILES and all(r.is_ok() for r in results)


def measure(kind, mode, workers, folder):
    """(processor seconds, peak MB, wall seconds) of one child's run, start-up included."""
    start = time.perf_counter()
    child = subprocess.Popen([sys.executable, __file__, "--run", kind, mode, str(workers), str(folder)])
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise RuntimeError(f"{kind} {mode} {workers} workers: exit {child.returncode}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, wall


def main(repeat):
    print(f"== cold batches: fresh integrator, {FILES} x {SIDE} x {SIDE} float32, pixel_split, {POINTS} points, "
          f"{THREADS} thread per worker", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        write_files(folder)
        for workers in (1, 2, 4):
            for kind, mode in ROWS:
                runs = [measure(kind, mode, workers, folder) for _ in range(repeat)]
                cpu, peak, wall = (min(r[k] for r in runs) for k in range(3))
                print(f"{workers} workers  {kind:8s} {mode:8s}  CPU {cpu:6.2f} s  peak {peak:7.0f} MB  "
                      f"wall {wall:5.2f} s", flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--run":
        run(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    else:
        main(int(sys.argv[2]) if len(sys.argv) == 3 and sys.argv[1] == "--repeat" else 1)
