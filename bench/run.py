"""Runs the C++ benchmarks of a build folder, then times the per-call overhead from Python."""
import pathlib
import subprocess
import sys
import tempfile
import timeit

import numpy as np


def run_native(build):
    for name in ("integrate1d_bench", "integrate2d_bench", "fresh_frames_bench", "batch_bench", "peaks_bench",
                 "ring_detection_bench"):
        program = pathlib.Path(build) / name
        if program.exists():
            print(f"== {name}", flush=True)
            subprocess.run([str(program)], check=True)


def python_overhead():
    import kestoral

    with tempfile.TemporaryDirectory() as folder:
        poni = pathlib.Path(folder) / "small.poni"
        poni.write_text("PixelSize1: 1e-4\nPixelSize2: 1e-4\nDistance: 0.1\nPoni1: 0.003\nPoni2: 0.003\nWavelength: 1e-10\n")
        image = np.random.default_rng(1).random((64, 64))
        print("== python per-call overhead (64 x 64, cached table)", flush=True)
        for method in ("histogram", "counting", "pixel_split"):
            ai = kestoral.Integrator(str(poni), method=method, unit="2th_deg")
            ai.integrate1d(image, 100)
            calls, seconds = timeit.Timer(lambda: ai.integrate1d(image, 100)).autorange()
            repeats = min(timeit.repeat(lambda: ai.integrate1d(image, 100), number=calls, repeat=5))
            print(f"{method:12s} integrate1d 64x64: {repeats / calls * 1e6:8.1f} us per call")


def python_batch():
    import kestoral
    import tifffile

    with tempfile.TemporaryDirectory() as folder:
        poni = pathlib.Path(folder) / "detector.poni"
        poni.write_text("PixelSize1: 75e-6\nPixelSize2: 75e-6\nDistance: 0.12\nPoni1: 0.061\nPoni2: 0.094\n"
                        "Rot1: 0.021\nRot2: -0.013\nRot3: 0.007\nWavelength: 1e-10\n")
        rng = np.random.default_rng(5)
        distinct = []
        for i in range(8):
            distinct.append(str(pathlib.Path(folder) / f"frame{i}.tif"))
            tifffile.imwrite(distinct[-1], (rng.random((2048, 2048)) * 1000).astype(np.float32))
        paths = [distinct[i % 8] for i in range(100)]
        ai = kestoral.Integrator(str(poni), unit="2th_deg")
        ai.integrate1d(distinct[0], 1000)
        print("== python batch1d, 100 paths of 8 distinct 2048 x 2048 float32 files, default counts", flush=True)
        best = min(timeit.repeat(lambda: ai.batch1d(paths, 1000), number=1, repeat=3))
        print(f"batch1d pixel_split: {best:.3f} s, {len(paths) / best:.1f} images/s")


def streamed_batches():
    print("== streamed against blocking path batches", flush=True)
    subprocess.run([sys.executable, str(pathlib.Path(__file__).with_name("stream_bench.py"))], check=True)


def cold_batches():
    subprocess.run([sys.executable, str(pathlib.Path(__file__).with_name("cold_batch_bench.py"))], check=True)


if __name__ == "__main__":
    run_native(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    python_overhead()
    python_batch()
    streamed_batches()
    cold_batches()
    import auto_calibrate_bench

    auto_calibrate_bench.main()
    import calibration_matrix

    calibration_matrix.main([])
