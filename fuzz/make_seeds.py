"""Writes the seed corpora of the fuzz harnesses into OUT/<harness>/.

Small by design: a few PONI texts and float literals, and TIFFs of every sample
type, layout and compression the loaders meet, each a few hundred bytes.
"""
import pathlib
import subprocess
import sys

import warnings

import numpy as np
import tifffile

PONI_TEXTS = {
    "plain": (
        "# Detector calibration\n"
        "poni_version: 2\n"
        "Detector: Detector\n"
        'Detector_config: {"pixel1": 7.5e-05, "pixel2": 7.5e-05, "max_shape": [1679, 1475]}\n'
        "Distance: 0.1\nPoni1: 0.05\nPoni2: 0.06\nRot1: 0.01\nRot2: -0.02\nRot3: 0.0\n"
        "Wavelength: 1.0332e-10\n"
    ),
    "old": "PixelSize1: 1e-4\r\nPixelSize2: 1e-4\r\nDistance: 0.25\r\nSplineFile: C:\\data\\d.spline\r\n",
    "words": "Rot1: -inf\nRot2: NaN\nRot3: +Infinity\nDistance:\n",
    "unicode": "\ufeffDistance: 1\n\u00a0Poni1 :\u2003 2.5e3\u3000\nPoni2: caf\xe9\n",
    "config": 'Detector_config: {}\nPixelSize1: 5E-5\nDetector_config: {"pixel2": 1., "a": [1,2]}',
}

D_SPACING_TEXTS = {
    "plain": "# LaB6\n4.15690\n2.93937\n2.40000  # (111)\n2.07845 100 2 0 0\n",
    "crlf": "3.1355\r\n1.9201\r\n\r\n1.6375\r\n",
    "words": "nan\n-1.5\n0\ninf\n+2E0\n.5\n",
    "unicode": "\u00a03.0\u3000\n\u2028\n2.0\u00a0x\n",
    "bad": "# header\n\n4,1569\n",
    "bom": "\ufeff# comment\n1.0\n",
}

FLOATS = ["0", "-0.0", "1e-400", "4.9e-324", "1.7976931348623157e308", "9e999", "+.5", "5.", "1E+10",
          "nan", "-INF", "infinity", "0x1p3", "1_000", " 1", "", "e5", "1e", "00000000000000000001.5e-0001"]

TYPES = ["uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64", "float32", "float64"]


def write_tiffs(out: pathlib.Path) -> None:
    rng = np.random.default_rng(7)
    for dtype in TYPES:
        image = (rng.integers(0, 5, size=(5, 7)) * (rng.random((5, 7)) > 0.3)).astype(dtype)
        tifffile.imwrite(out / f"{dtype}.tif", image)
    tifffile.imwrite(out / "float-special.tif", np.array([[0.0, -0.0, np.nan], [np.inf, -1.0, 0.5]]))
    tifffile.imwrite(out / "big-endian.tif", np.arange(12, dtype=">u2").reshape(3, 4), byteorder=">")
    tifffile.imwrite(out / "bigtiff.tif", np.arange(12, dtype="i4").reshape(3, 4), bigtiff=True)
    tifffile.imwrite(out / "strips.tif", np.arange(60, dtype="u2").reshape(10, 6), rowsperstrip=3)
    tifffile.imwrite(out / "tiled.tif", np.arange(20 * 18, dtype="u1").reshape(20, 18), tile=(16, 16))
    tifffile.imwrite(out / "deflate.tif", np.zeros((16, 16), "u2"), compression="zlib")
    tifffile.imwrite(out / "pages.tif", np.arange(24, dtype="u1").reshape(2, 3, 4))
    tifffile.imwrite(out / "rgb.tif", np.zeros((4, 4, 3), "u1"), photometric="rgb")
    tifffile.imwrite(out / "empty.tif", np.zeros((0, 4), "u1"))
    tifffile.imwrite(out / "one.tif", np.ones((1, 1), "u2"))
    source = out / "uint16.tif"
    for name, args in {
        "lzw": ["-c", "lzw"],
        "packbits": ["-c", "packbits"],
        "lzw-predictor": ["-c", "lzw:2"],
        "tiles-tiffcp": ["-t", "-w", "16", "-l", "16"],
        "strip-rows-2": ["-r", "2"],
        "big-endian-tiffcp": ["-B"],
    }.items():
        subprocess.run(["tiffcp", *args, str(source), str(out / f"{name}.tif")], check=True)


def main() -> None:
    warnings.simplefilter("ignore")  # tifffile warns about the deliberately odd files
    out = pathlib.Path(sys.argv[1])
    for harness in ("poni_text", "d_spacing", "float", "tiff"):
        (out / harness).mkdir(parents=True, exist_ok=True)
    for name, text in PONI_TEXTS.items():
        (out / "poni_text" / f"{name}.poni").write_bytes(text.encode("utf-8", "surrogateescape"))
    (out / "poni_text" / "latin1.poni").write_bytes(b"Distance: 2\nSplineFile: \xff\xfe\nRot1: 1\n")
    for name, text in D_SPACING_TEXTS.items():
        (out / "d_spacing" / f"{name}.D").write_bytes(text.encode())
    (out / "d_spacing" / "latin1.D").write_bytes(b"1.0\n\xe9\n")
    for i, literal in enumerate(FLOATS):
        (out / "float" / f"f{i:02d}").write_bytes(literal.encode())
    write_tiffs(out / "tiff")


if __name__ == "__main__":
    main()
