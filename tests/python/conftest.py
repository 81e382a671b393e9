import gc
import math
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, settings

import kestoral
from ring_points import exact_ring_points

# Property tests: modest example counts keep the suite fast; HYPOTHESIS_PROFILE=thorough
# searches longer. The sanitized run is several times slower per example.
_hypothesis = dict(deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("default", max_examples=50, **_hypothesis)
settings.register_profile("sanitized", max_examples=8, **_hypothesis)
settings.register_profile("thorough", max_examples=1000, **_hypothesis)
settings.load_profile(
    os.environ.get("HYPOTHESIS_PROFILE", "sanitized" if os.environ.get("KESTORAL_SANITIZED") else "default")
)

# An off-centre detector with non-square pixels and small rotations.
GEOMETRY = {
    "pixel1": 1.0e-4,
    "pixel2": 1.5e-4,
    "distance": 0.1,
    "poni1": 0.0031,
    "poni2": 0.0042,
    "rot1": 0.02,
    "rot2": -0.015,
    "rot3": 0.01,
    "wavelength": 1.0e-10,
}

PONI_KEYS = {
    "pixel1": "PixelSize1",
    "pixel2": "PixelSize2",
    "distance": "Distance",
    "poni1": "Poni1",
    "poni2": "Poni2",
    "rot1": "Rot1",
    "rot2": "Rot2",
    "rot3": "Rot3",
    "wavelength": "Wavelength",
}


def write_poni(path, geometry=GEOMETRY):
    lines = ["# Detector geometry"] + [f"{PONI_KEYS[k]}: {v!r}" for k, v in geometry.items()]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


@pytest.fixture(autouse=True)
def _collect_cycles_on_the_main_thread():
    # Integrators are bound to their thread; one left in a reference cycle would be
    # collected on whichever thread runs the collector next (a stream's feeder, say).
    yield
    gc.collect()


@pytest.fixture
def poni_path(tmp_path):
    return write_poni(tmp_path / "detector.poni")


@pytest.fixture
def integrator(poni_path):
    return kestoral.Integrator(poni_path)


# Taken once: children start from threads while pytest rewrites PYTEST_CURRENT_TEST,
# and reading os.environ meanwhile can meet a key that is gone.
_CHILD_ENVIRONMENT = {name: value for name, value in os.environ.items() if name != "PYTEST_CURRENT_TEST"}


def _child_environment(env):
    full_env = dict(_CHILD_ENVIRONMENT)
    for name in ("RAYON_NUM_THREADS", "RAYON_RS_NUM_CPUS"):
        full_env.pop(name, None)
    full_env.update(env or {})
    return full_env


def run_python(code, env=None, timeout=120):
    """Runs code in a fresh interpreter; returns the completed process."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=_child_environment(env),
                          timeout=timeout)


def start_python(code, env=None):
    """Starts code in a fresh interpreter, its standard streams piped as text; returns the process."""
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=_child_environment(env))


_INTERRUPTED = """
import time
{before}
print("go", flush=True)
try:
    {call}
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print(time.monotonic(), flush=True)
{after}
print("done")
"""


def interrupt_python(before, call, after, within, env=None):
    """Runs `before` in a child, then the long `call`, interrupted by SIGINT 0.3 s in,
    then `after`; checks that the child caught KeyboardInterrupt within `within`
    seconds of the signal and then ran `after` to the end."""
    code = _INTERRUPTED.format(before=before, call=call, after=after)
    child = start_python(code, env)
    try:
        assert child.stdout.readline() == "go\n", child.stderr.read()
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, err, out.split()[1:]) == (0, "", ["done"]), out + err
    assert float(out.split()[0]) - sent < within


@pytest.fixture(scope="session")
def preload_shim(tmp_path_factory):
    """preload_shim(source) -> path of a shared library built from a C file of this folder, for LD_PRELOAD."""
    compiler = shutil.which("cc")
    folder = tmp_path_factory.mktemp("shims")
    built = {}

    def build(source):
        if compiler is None:
            pytest.skip("no C compiler for the preloaded shim")
        if source not in built:
            library = folder / (os.path.splitext(source)[0] + ".so")
            here = os.path.dirname(os.path.abspath(__file__))
            command = [compiler, "-O2", "-shared", "-fPIC", "-o", str(library), os.path.join(here, source), "-ldl"]
            subprocess.run(command, check=True)
            built[source] = str(library)
        return built[source]

    return build


def two_theta_deg(shape, geometry=GEOMETRY):
    """2θ of every pixel centre, from the rotation formulas, independently of the module."""
    rows, cols = shape
    g = geometry
    d1 = (np.arange(rows)[:, None] + 0.5) * g["pixel1"] - g["poni1"]
    d2 = (np.arange(cols)[None, :] + 0.5) * g["pixel2"] - g["poni2"]
    s1, c1 = math.sin(g["rot1"]), math.cos(g["rot1"])
    s2, c2 = math.sin(g["rot2"]), math.cos(g["rot2"])
    s3, c3 = math.sin(g["rot3"]), math.cos(g["rot3"])
    L = g["distance"]
    t1 = d1 * c2 * c3 + d2 * (c3 * s1 * s2 - c1 * s3) - L * (c1 * c3 * s2 + s1 * s3)
    t2 = d1 * c2 * s3 + d2 * (c1 * c3 + s1 * s2 * s3) - L * (c1 * s2 * s3 - c3 * s1)
    t3 = d1 * s2 - d2 * c2 * s1 + L * c1 * c2
    return np.degrees(np.arctan2(np.hypot(t1, t2), t3))


def ring_image(shape=(64, 48), centre_deg=2.5, width_deg=0.3, geometry=GEOMETRY):
    """A Gaussian ring in 2θ on a flat background."""
    tth = two_theta_deg(shape, geometry)
    return 1000.0 * np.exp(-0.5 * ((tth - centre_deg) / width_deg) ** 2) + 10.0


@pytest.fixture
def ring_points():
    """exact_ring_points(geometry, two_thetas, n_points=72, shape=None, phase=0.1)."""
    return exact_ring_points
