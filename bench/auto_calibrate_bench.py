"""Peak picking plus automatic calibration on a synthetic 2048 x 2048 ring image.

Rings of a made-up cubic calibrant, each a Gaussian in 2θ modulated around the ring
so that it breaks into a string of peaks, at three detector tilts. Prints, per tilt,
the time of find_peaks_image + auto_calibrate (default arguments) and how far the
recovered geometry is from the truth.
"""
import math
import time

import numpy as np

SIDE = 2048
PIXEL = 100e-6
DISTANCE = 0.2
WAVELENGTH = 1.0e-10
LATTICE = 4.0  # Å, simple cubic
PONI = (1024.3 * PIXEL, 1023.6 * PIXEL)
TILTS = ((0.0, 0.0), (0.01, -0.02), (0.05, 0.03))
RING_SIGMA = 3.0e-4  # rad of 2θ
PEAK_SPACING_PX = 12.0


def d_spacings():
    sums = sorted({h * h + k * k + l * l for h in range(4) for k in range(4) for l in range(4)} - {0})
    return [LATTICE / math.sqrt(n) for n in sums[:12]]


def ring_image(rot1, rot2):
    rows = (np.arange(SIDE, dtype=np.float64)[:, None] + 0.5) * PIXEL - PONI[0]
    cols = (np.arange(SIDE, dtype=np.float64)[None, :] + 0.5) * PIXEL - PONI[1]
    s1, c1, s2, c2 = math.sin(rot1), math.cos(rot1), math.sin(rot2), math.cos(rot2)
    t1 = rows * c2 + cols * (s1 * s2) - DISTANCE * (c1 * s2)
    t2 = cols * c1 + DISTANCE * s1
    t3 = rows * s2 - cols * (c2 * s1) + DISTANCE * (c1 * c2)
    two_theta = np.arctan2(np.hypot(t1, t2), t3)
    chi = np.arctan2(t1, t2)
    image = np.zeros((SIDE, SIDE))
    for d in d_spacings():
        ring = 2.0 * math.asin(WAVELENGTH * 1e10 / (2.0 * d))
        radius_px = DISTANCE * math.tan(ring) / PIXEL
        bumps = max(8, round(2.0 * math.pi * radius_px / PEAK_SPACING_PX))
        near = np.abs(two_theta - ring) < 6.0 * RING_SIGMA
        profile = np.exp(-((two_theta[near] - ring) ** 2) / (2.0 * RING_SIGMA**2))
        image[near] += 100.0 * profile * (1.2 + np.cos(bumps * chi[near])) / 2.2
    image += np.random.default_rng(7).normal(0.0, 0.5, image.shape)
    return image


def main():
    import kestoral

    calibrant = kestoral.Calibrant.from_d_spacings("cubic", d_spacings())
    print("== find_peaks_image + auto_calibrate, 2048 x 2048 rings (loaded machine: times are noisy)", flush=True)
    for rot1, rot2 in TILTS:
        image = ring_image(rot1, rot2)
        best = (math.inf, math.inf)
        for _ in range(3):
            start = time.perf_counter()
            peaks = kestoral.find_peaks_image(image)
            picked = time.perf_counter()
            result = kestoral.auto_calibrate(peaks, calibrant, WAVELENGTH, PIXEL, PIXEL)
            done = time.perf_counter()
            best = min(best, (done - start, picked - start), key=lambda pair: pair[0])
        poni = result.poni
        print(
            f"tilt ({rot1:+.2f}, {rot2:+.2f}): {best[0] * 1e3:7.1f} ms (peaks {best[1] * 1e3:.1f} ms), {len(peaks)} peaks, "
            f"distance rel. error {abs(poni['distance'] - DISTANCE) / DISTANCE:.1e}, "
            f"PONI error ({(poni['poni1'] - PONI[0]) / PIXEL:+.3f}, {(poni['poni2'] - PONI[1]) / PIXEL:+.3f}) px, "
            f"tilt error ({poni['rot1'] - rot1:+.1e}, {poni['rot2'] - rot2:+.1e}) rad, "
            f"rms {result.rms_rad:.1e} rad",
            flush=True,
        )


if __name__ == "__main__":
    main()
