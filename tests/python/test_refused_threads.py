"""Batches on a system that refuses threads: every call returns, with one item per input.

A preloaded shim (refuse_threads.c) lets pthread_create succeed N times in a fresh
interpreter and then fail with EAGAIN. Whatever N, a batch on a cold integrator answers
every input in order, each with its result or with the reason its worker could not run
it, and every result, like that of a later single call, is bit for bit what a single
call with threads allowed gives: no table is kept half built.
"""
import json
import os
import signal
import subprocess

import numpy as np
import pytest
import tifffile

import kestoral
from conftest import ring_image, run_python


@pytest.fixture(scope="session")
def refuse_threads_library(preload_shim):
    return preload_shim("refuse_threads.c")


SIDE, POINTS, MISSING = 512, 500, 5


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """12 paths of distinct 512 x 512 float32 images, the sixth missing, and a PONI with tilts."""
    folder = tmp_path_factory.mktemp("refused")
    image = ring_image((SIDE, SIDE)).astype(np.float32)
    paths = []
    for i in range(12):
        paths.append(str(folder / f"frame{i:02d}.tif"))
        if i != MISSING:
            tifffile.imwrite(paths[-1], image * np.float32(1 + i / 8))
    from conftest import write_poni

    return write_poni(folder / "detector.poni"), paths


# Each call with the single call that gives its items' results, made by a cold
# integrator (unit "2th_deg", pixel splitting) after the batch.
CALLS = {
    "batch1d": ("ai.batch1d(paths, {n}, num_workers=4, num_threads=2)", "ai.integrate1d({image}, {n})"),
    "batch1d azimuthal_std": ("ai.batch1d(paths, {n}, num_workers=4, num_threads=2, azimuthal_std=True)",
                              "ai.integrate1d({image}, {n}, azimuthal_std=True)"),
    "batch2d": ("ai.batch2d(paths, 16, 8, num_workers=4, num_threads=2)", "ai.integrate2d({image}, 16, 8)"),
    "arrays": ("ai.batch1d(arrays, {n}, num_workers=4, num_threads=2)", "ai.integrate1d({image}, {n})"),
    "path stream": ("list(ai.batch1d_iter(paths, {n}, num_workers=4, num_threads=2))",
                    "ai.integrate1d({image}, {n})"),
    "array stream": ("list(ai.batch1d_iter(arrays, {n}, azimuthal_std=True))",
                     "ai.integrate1d({image}, {n}, azimuthal_std=True)"),
    "iterable stream": ("list(ai.batch1d_iter(iter(paths), {n}, errors=True, num_workers=4, num_threads=2))",
                        "ai.integrate1d({image}, {n}, errors=True)"),
}

CHILD = """
import json, numpy as np, kestoral, tifffile
paths = {paths!r}
arrays = [tifffile.imread(p).astype(np.float64) for i, p in enumerate(paths) if i != {missing}]


def bits(result):
    return {{name: np.asarray(getattr(result, name)).tobytes().hex()
             for name in ("intensity", "errors", "azimuthal_std") if getattr(result, name) is not None}}


ai = kestoral.Integrator({poni!r}, unit="2th_deg")
try:
    out = {call}
except BaseException as error:
    print(json.dumps({{"raised": f"{{type(error).__name__}}: {{error}}"}}), flush=True)
else:
    items = [[r.filename, r.error, r.result is not None and bits(r.result)] for r in out]
    print(json.dumps({{"items": items}}), flush=True)
    print(json.dumps({{"single": bits({single})}}), flush=True)
"""

# oneTBB ends the process when one of its own threads cannot start another: its
# std::terminate, not ours; such a row is marked, not passed. When several of its
# threads meet that at once, the first report is cut short by "terminate called
# recursively" from the others.
def tbb_aborted(child):
    return (
        child.returncode == -signal.SIGABRT
        and "terminate called" in child.stderr
        and ("pthread_create has failed" in child.stderr or "terminate called recursively" in child.stderr)
    )


def results_with_threads(poni, paths, call):
    """What single calls with threads allowed give for each input of `call`, by name."""
    code = CALLS[call][1]
    arrays = [tifffile.imread(p).astype(np.float64) for i, p in enumerate(paths) if i != MISSING]
    named = [(f"array[{i}]", a) for i, a in enumerate(arrays)] if "array" in call else [
        (p, p) for i, p in enumerate(paths) if i != MISSING]
    results = {}
    for name, image in named:
        ai = kestoral.Integrator(poni, unit="2th_deg")
        result = eval(code.format(image="image", n=POINTS), {"ai": ai, "image": image})
        results[name] = {k: np.asarray(getattr(result, k)).tobytes().hex()
                         for k in ("intensity", "errors", "azimuthal_std") if getattr(result, k) is not None}
    return results


@pytest.fixture(scope="module")
def expected(inputs):
    poni, paths = inputs
    return {call: results_with_threads(poni, paths, call) for call in CALLS}


@pytest.mark.parametrize("successes", [0, 1, 3, 4, 5, 6, 9])
@pytest.mark.parametrize("call", CALLS)
def test_every_input_is_answered_in_order_when_threads_are_refused(refuse_threads_library, inputs, expected, call,
                                                                   successes):
    """Every ok item, and a later single call, is what a single call with threads allowed gives."""
    poni, paths = inputs
    batch_call, single_call = CALLS[call]
    first = "arrays[0]" if "array" in call else "paths[0]"
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), refuse_threads_library]))
    code = CHILD.format(poni=poni, paths=paths, missing=MISSING, call=batch_call.format(n=POINTS),
                        single=single_call.format(image=first, n=POINTS))
    try:
        child = run_python(code, env={"LD_PRELOAD": preload, "REFUSE_THREADS_AFTER": str(successes)}, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call} with {successes} threads allowed did not return")
    lines = child.stdout.splitlines()
    if not lines:
        if tbb_aborted(child):
            pytest.xfail("oneTBB aborted when its own worker could not start a thread")
        pytest.fail(f"rc {child.returncode}: {child.stderr[-2000:]}")
    answer = json.loads(lines[0])
    if call.endswith("stream") and "raised" in answer:
        # A stream whose worker cannot start refuses the call itself, as it always has.
        assert answer["raised"].startswith("PanicException: failed to spawn thread: "), answer
        return
    assert "items" in answer, answer
    want = expected[call]
    items = answer["items"]
    if "array" in call:
        names = [f"array[{i}]" for i in range(len(paths) - 1)]
    else:
        names = paths
    assert [name for name, _, _ in items] == names
    for name, error, bits in items:
        if error is None:
            assert bits == want[name], name
        else:
            assert bits is False, name
            assert error.startswith("worker thread failed: ") or (
                name == paths[MISSING] and error == "No such file or directory (os error 2)"), error
    if len(lines) < 2:
        if tbb_aborted(child):
            pytest.xfail("oneTBB aborted when its own worker could not start a thread")
        pytest.fail(f"no single call after the batch: rc {child.returncode}: {child.stderr[-2000:]}")
    first_name = names[0]
    assert json.loads(lines[1])["single"] == want[first_name]
    # Answered; the process may still meet oneTBB's abort on its way out.
    assert child.returncode == 0 or tbb_aborted(child), child.stderr[-2000:]
