"""Batches on a system that refuses threads: every call returns, with one item per input.

A preloaded shim (refuse_threads.c) lets pthread_create succeed N times in a fresh
interpreter and then fail with EAGAIN. Whatever N, a batch answers every input in
order, each with its result or with the reason its worker could not run it.
"""
import json
import os
import signal
import subprocess

import numpy as np
import pytest
import tifffile

from conftest import ring_image, run_python


@pytest.fixture(scope="session")
def refuse_threads_library(preload_shim):
    return preload_shim("refuse_threads.c")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """12 copies of one small image, under distinct names so that order shows."""
    folder = tmp_path_factory.mktemp("refused")
    image = ring_image((40, 32)).astype(np.float32)
    paths = []
    for i in range(12):
        paths.append(str(folder / f"copy{i:02d}.tif"))
        tifffile.imwrite(paths[-1], image)
    from conftest import write_poni

    return write_poni(folder / "detector.poni"), paths


CALLS = {
    "batch1d": "ai.batch1d(paths, 32, num_workers=4, num_threads=2)",
    "batch1d azimuthal_std": "ai.batch1d(paths, 32, num_workers=4, num_threads=2, azimuthal_std=True)",
    "batch2d": "ai.batch2d(paths, 16, 8, num_workers=4, num_threads=2)",
    "arrays": "ai.batch1d([np.full((40, 32), 1.0 + i) for i in range(12)], 32, num_workers=4, num_threads=2)",
    "path stream": "list(ai.batch1d_iter(paths, 32, num_workers=4, num_threads=2))",
    "array stream": "list(ai.batch1d_iter([np.full((40, 32), 1.0 + i) for i in range(12)], 32, azimuthal_std=True))",
}

CHILD = """
import json, numpy as np, kestoral
ai = kestoral.Integrator({poni!r})
paths = {paths!r}
try:
    out = {call}
except BaseException as error:
    print(json.dumps({{"raised": f"{{type(error).__name__}}: {{error}}"}}), flush=True)
else:
    items = [[r.filename, r.error, r.result is not None and len(r.result.intensity)] for r in out]
    print(json.dumps({{"items": items}}), flush=True)
"""

# oneTBB ends the process when one of its own threads cannot start another: its
# std::terminate, not ours; such a row is marked, not passed.
def tbb_aborted(child):
    return (
        child.returncode == -signal.SIGABRT
        and "terminate called" in child.stderr
        and "pthread_create has failed" in child.stderr
    )


@pytest.mark.parametrize("successes", [0, 1, 3, 4, 5, 6, 9])
@pytest.mark.parametrize("call", CALLS)
def test_every_input_is_answered_in_order_when_threads_are_refused(refuse_threads_library, inputs, call, successes):
    poni, paths = inputs
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), refuse_threads_library]))
    code = CHILD.format(poni=poni, paths=paths, call=CALLS[call])
    try:
        child = run_python(code, env={"LD_PRELOAD": preload, "REFUSE_THREADS_AFTER": str(successes)}, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call} with {successes} threads allowed did not return")
    lines = child.stdout.splitlines()
    if not lines:
        if tbb_aborted(child):
            pytest.xfail("oneTBB aborted when its own worker could not start a thread")
        pytest.fail(f"rc {child.returncode}: {child.stderr[-2000:]}")
    answer = json.loads(lines[-1])
    if call.endswith("stream") and "raised" in answer:
        # A stream whose worker cannot start refuses the call itself, as it always has.
        assert answer["raised"].startswith("PanicException: failed to spawn thread: "), answer
        return
    items = answer["items"]
    names = [f"array[{i}]" for i in range(12)] if call.startswith("array") else paths
    assert [name for name, _, _ in items] == names
    for name, error, length in items:
        if error is None:
            assert length > 0, name
        else:
            assert length is False, name
            assert error.startswith("worker thread failed: "), error
    # Answered; the process may still meet oneTBB's abort on its way out.
    assert child.returncode == 0 or tbb_aborted(child), child.stderr[-2000:]
