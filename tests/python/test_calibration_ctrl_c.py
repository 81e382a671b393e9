"""Ctrl-C ends every long calibration loop promptly, leaves nothing running and the
module usable."""
import pytest

from conftest import interrupt_python

# Each child starts a long call after "go", which SIGINT interrupts 0.3 s later.
BEFORE = """
import math, time, numpy as np, kestoral
D_SPACINGS = [8.0 / math.sqrt(n) for n in (1, 2, 3, 4, 5, 6, 8, 9)]
CAL = kestoral.Calibrant.from_d_spacings("cubic", D_SPACINGS)
# A perpendicular detector 0.2 m away, 100 um pixels: rings are circles about (1000, 1100).
PEAKS = [(1000 + r * math.cos(t), 1100 + r * math.sin(t))
         for r in (0.2 * math.tan(2 * math.asin(1e-10 * 1e10 / (2 * d))) / 1e-4 for d in D_SPACINGS[:5])
         for t in (2 * math.pi * k / 60 for k in range(60))]
"""

AFTER = """
# Nothing of the call runs on: the process stays idle.
idle = time.process_time()
time.sleep(0.5)
assert time.process_time() - idle < 0.2, time.process_time() - idle
result = kestoral.auto_calibrate(PEAKS, CAL, 1e-10, 1e-4, 1e-4, method="auto")
assert abs(result.poni["distance"] - 0.2) < 1e-6
"""

AUTO = "kestoral.auto_calibrate(PEAKS, CAL, 1e-10, 1e-4, 1e-4, "
ENDLESS = 2**64 - 1

INTERRUPTED_CALLS = {
    "ransac iterations": ("", f"kestoral.ransac_ellipses(PEAKS, max_iterations={ENDLESS})"),
    "ring-centre trials": ("", f"kestoral.estimate_ring_center(PEAKS, max_trials={ENDLESS})"),
    "ransac detector": ("", AUTO + f"method='ransac', ransac_max_iterations={ENDLESS})"),
    # the same loop as a pool task of "auto", while this thread waits for it
    "ransac run of auto": ("", AUTO + f"method='auto', ransac_max_iterations={ENDLESS})"),
    "grid candidates": ("", AUTO + "method='grid', grid_distance_steps=2**32, grid_rot_steps=1, grid_poni_steps=1)"),
    "blur": ("IMAGE = np.random.default_rng(1).random((64, 64))",
             "kestoral.find_peaks_image(IMAGE, valley_size=2e6)"),
    "massif blur": ("IMAGE = np.random.default_rng(1).random((64, 64))",
                    "kestoral.find_peaks_massif(IMAGE, (5, 5), valley_size=2e6)"),
    # 600000 noisy points, and a tolerance that no step meets
    "refinement iterations": (
        "many = np.array(PEAKS * 2000) + np.random.default_rng(2).normal(0.0, 0.3, (len(PEAKS) * 2000, 2))\n"
        "points = kestoral.CalibrationPoints()\n"
        "points.extend(many[:, 0].tolist(), many[:, 1].tolist(), [k // 60 % 5 for k in range(len(many))])\n"
        "START = dict(pixel1=1e-4, pixel2=1e-4, distance=0.21, poni1=0.1, poni2=0.11, rot1=0.01, rot2=0.0,\n"
        "             rot3=0.0, wavelength=1e-10)",
        "kestoral.refine(START, points, CAL, tol=-1.0, max_iter=10**9)"),
}


@pytest.mark.parametrize("case", INTERRUPTED_CALLS)
def test_ctrl_c_ends_a_long_calibration_call_promptly(case):
    setup, call = INTERRUPTED_CALLS[case]
    interrupt_python(BEFORE + setup, call, AFTER, within=1.0)
