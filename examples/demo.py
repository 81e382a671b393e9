"""Integrates a synthetic calibrant-like ring image with kestoral and plots the result.

Writes the image (TIFF) and its PONI file to a temporary folder, integrates it
into a 1-D pattern and a 2-D map, prints a summary and saves both as a PNG in the
folder given as argument (default: the current folder).
"""
import math
import pathlib
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import tifffile

import kestoral

GEOMETRY = {
    "PixelSize1": 1.0e-4,
    "PixelSize2": 1.0e-4,
    "Distance": 0.12,
    "Poni1": 0.0262,
    "Poni2": 0.0241,
    "Rot1": 0.0,
    "Rot2": 0.0,
    "Rot3": 0.0,
    "Wavelength": 3.0e-11,
}
SHAPE = (512, 480)
D_SPACINGS = [3.1355, 1.9201, 1.6375, 1.3577, 1.2459]  # a cubic calibrant, in ångström


def ring_image():
    """Rings at the calibrant's Bragg angles, on a flat background, with Poisson noise."""
    rows, cols = SHAPE
    d1 = (np.arange(rows)[:, None] + 0.5) * GEOMETRY["PixelSize1"] - GEOMETRY["Poni1"]
    d2 = (np.arange(cols)[None, :] + 0.5) * GEOMETRY["PixelSize2"] - GEOMETRY["Poni2"]
    tth = np.degrees(np.arctan2(np.hypot(d1, d2), GEOMETRY["Distance"]))
    wavelength_a = GEOMETRY["Wavelength"] * 1e10
    image = np.full(SHAPE, 20.0)
    for i, d in enumerate(D_SPACINGS):
        peak = 2 * math.degrees(math.asin(wavelength_a / (2 * d)))
        image += 2000.0 / (i + 1) * np.exp(-0.5 * ((tth - peak) / 0.05) ** 2)
    return np.random.default_rng(7).poisson(image).astype(np.float64)


def main():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="kestoral-demo-"))
    poni = folder / "detector.poni"
    poni.write_text("".join(f"{key}: {value!r}\n" for key, value in GEOMETRY.items()))
    image = ring_image()
    tiff = folder / "rings.tif"
    # Row 0 of a loaded TIFF is the file's bottom row, so the file holds the rows reversed.
    tifffile.imwrite(tiff, np.flipud(image).astype(np.uint32))

    print(f"kestoral demo: {SHAPE[0]} x {SHAPE[1]} ring image in {folder}")
    print(f"worker threads: {kestoral.rayon_num_threads()}")

    ai = kestoral.Integrator(str(poni), unit="2th_deg")
    pattern = ai.integrate1d(str(tiff), 1000, errors=True)
    radial = np.array(pattern.radial)
    intensity = np.array(pattern.intensity)
    print(f"1-D: {pattern!r}, 2θ from {radial[0]:.3f}° to {radial[-1]:.3f}°")
    wavelength_a = GEOMETRY["Wavelength"] * 1e10
    for d in D_SPACINGS:
        expected = 2 * math.degrees(math.asin(wavelength_a / (2 * d)))
        window = np.abs(radial - expected) < 0.3
        if window.any():
            found = radial[window][np.argmax(intensity[window])]
            print(f"  ring d = {d:.4f} Å: expected 2θ {expected:.3f}°, peak at {found:.3f}°")

    # χ in 2° bins from -180°; the map's 2θ axis spans the detector like the 1-D pattern's.
    n_chi = 180
    chi_step = 2 * math.pi / n_chi
    cake = ai.integrate2d(str(tiff), 300, n_chi, azimuthal_range=(-math.pi + chi_step / 2, chi_step))
    cake_map = np.array(cake.intensity).reshape(cake.n_azimuthal, cake.n_radial)
    half_bin = (radial[1] - radial[0]) / 2
    cake_extent = [radial[0] - half_bin, radial[-1] + half_bin, -180.0, 180.0]
    print(f"2-D: {cake!r}")

    figure, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5))
    left.plot(radial, intensity, lw=0.8)
    left.set_xlabel("2θ (°)")
    left.set_ylabel("intensity")
    left.set_title("1-D pattern")
    right.imshow(cake_map, aspect="auto", origin="lower", cmap="magma", extent=cake_extent)
    right.set_xlabel("2θ (°)")
    right.set_ylabel("χ (°)")
    right.set_title("2-D map")
    figure.tight_layout()
    output = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    output.mkdir(parents=True, exist_ok=True)
    plot = output / "demo.png"
    figure.savefig(plot, dpi=100)
    print(f"plots saved to {plot}")


if __name__ == "__main__":
    main()
