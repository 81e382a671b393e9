"""Thousands of calls, failures included, leave descriptors, threads and memory flat."""
import json
import os

import numpy as np
import tifffile

from conftest import GEOMETRY, ring_image, run_python, write_poni

SANITIZED = bool(os.environ.get("KESTORAL_SANITIZED"))

CHILD = r"""
import ctypes, gc, json, os, sys
import numpy as np
import kestoral

TMP = {tmp!r}
ROUNDS = {rounds}
path = lambda name: os.path.join(TMP, name)
IMAGE = np.load(path("ring.npy"))
MASK = np.zeros(IMAGE.shape, np.uint8)
MASK[::7, ::5] = 1


def failure(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except (ValueError, TypeError, OverflowError):
        return
    raise AssertionError(f"{{call}} {{args}} did not fail")


def round_of_work(i):
    ai = kestoral.Integrator(path("detector.poni"), method=("counting", "pixel_split", "supersampled")[i % 3])
    other = kestoral.Integrator.from_poni_dict({geometry!r}, radial_range=(0.001, 0.07), n_ss=2)
    for result in (
        ai.integrate1d(IMAGE, 40 + i % 5, True),  # a new bin count: the table is rebuilt
        ai.integrate1d(path("ring.tif"), 40, azimuthal_std=True),
        ai.integrate2d(IMAGE, 16, 8, True, (0.0, 0.8)),
        kestoral.MultiIntegrator([other, other]).integrate1d([IMAGE, path("ring.tif")], 30, True),
    ):
        result.intensity, result.radial, result.errors, repr(result)
    ai.set_mask(path("mask.tif") if i % 2 else MASK)
    ai.set_unit(("2th_deg", "q_nm^-1")[i % 2])
    ai.set_polarization_factor(0.9)
    ai.integrate1d(IMAGE, 40)
    ai.clear_mask()
    # Failures at every stage: opening, decoding, parsing, argument checks.
    failure(ai.integrate1d, path("missing.tif"), 10)
    failure(ai.integrate1d, path("truncated.tif"), 10)
    failure(ai.integrate2d, path("garbage.tif"), 10, 4)
    failure(ai.integrate1d, path("fifo"), 10)
    failure(ai.integrate1d, TMP, 10)
    failure(ai.set_mask, path("truncated.tif"))
    failure(ai.integrate1d, IMAGE, 2**63)
    failure(ai.integrate1d, np.zeros((0, 4)), 10)
    failure(kestoral.Integrator, path("missing.poni"))
    failure(kestoral.Integrator, path("bad.poni"))
    failure(kestoral.Integrator, path("detector.poni"), method="nonsense")
    failure(kestoral.Integrator.from_poni_dict, {{"distance": "far"}})
    failure(kestoral.MultiIntegrator, [])


libc = ctypes.CDLL(None)


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


libc.mallinfo2.restype = MallInfo2


def measure():
    gc.collect()
    status = dict(line.split(":", 1) for line in open("/proc/self/status"))
    info = libc.mallinfo2()
    return {{
        "fds": len(os.listdir("/proc/self/fd")),
        "threads": int(status["Threads"]),
        "rss": int(status["VmRSS"].split()[0]) * 1024,
        "heap": info.uordblks + info.hblkhd,  # bytes handed out by malloc and not freed
    }}


# Idle thread caches and the interpreter's free lists make any one reading wander by tens
# of KiB; the least of several readings does not, while a leak raises it round by round.
CHECKPOINTS = 8
for i in range(ROUNDS // 2):  # thread caches and free lists fill up over the first thousand or so
    round_of_work(i)
readings = []
for checkpoint in range(CHECKPOINTS):
    for i in range(ROUNDS // CHECKPOINTS):
        round_of_work(i)
    readings.append(measure())
early, late = readings[:3], readings[-3:]
usage = {{"before": {{key: min(r[key] for r in early) for key in early[0]}},
          "after": {{key: min(r[key] for r in late) for key in late[0]}}}}
print(json.dumps(usage))
print(json.dumps(usage), file=sys.stderr)
"""


def test_calls_and_failures_leave_resources_flat(tmp_path):
    tifffile.imwrite(tmp_path / "ring.tif", ring_image())
    np.save(tmp_path / "ring.npy", np.flipud(ring_image()).copy())
    tifffile.imwrite(tmp_path / "mask.tif", (ring_image() > 500).astype(np.uint8))
    whole = (tmp_path / "ring.tif").read_bytes()
    (tmp_path / "truncated.tif").write_bytes(whole[: len(whole) // 2])
    (tmp_path / "garbage.tif").write_bytes(b"II*\0" + bytes(range(256)) * 8)
    (tmp_path / "bad.poni").write_text("Distance: 0.1 # metres\n")
    os.mkfifo(tmp_path / "fifo")
    write_poni(tmp_path / "detector.poni")
    # Each round makes 2 integrators, a multi-detector set, 5 integrations and 13 failures.
    rounds = 100 if SANITIZED else 2400
    done = run_python(CHILD.format(tmp=str(tmp_path), rounds=rounds, geometry=GEOMETRY))
    assert done.returncode == 0, done.stderr[-3000:]
    usage = json.loads(done.stdout)
    before, after = usage["before"], usage["after"]
    assert after["fds"] == before["fds"], usage
    assert after["threads"] == before["threads"], usage
    if SANITIZED:
        return  # the sanitizer's allocator keeps freed memory in quarantine
    # A leak of even a few hundred bytes per round shows in the heap; RSS has page and
    # allocator slack, so it gets a few MiB.
    assert after["heap"] - before["heap"] < 64 * 1024, usage
    assert after["rss"] - before["rss"] < 4 * 1024 * 1024, usage
