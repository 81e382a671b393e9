"""Hostile inputs from Python: each case runs in a fresh interpreter, which must
end normally with the call either refused by an exception or answered, never
killed by a signal, never hanging."""
import os
import struct
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import tifffile

from conftest import GEOMETRY, ring_image, run_python, write_poni

CHILD = """
import math, os, sys
import numpy as np
import kestoral

nan, inf = float("nan"), float("inf")
G = {geometry!r}
TMP = {tmp!r}
IMAGE = np.arange(48.0).reshape(8, 6) + 1.0


def make(method="pixel_split", geometry=None, **settings):
    return kestoral.Integrator.from_poni_dict(dict(G, **(geometry or {{}})), method=method, **settings)


# A sequence of a few items whose length says otherwise.
class Lying:
    def __init__(self, items, length):
        self.items, self.length = list(items), length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


# The call's own outcome, once the module has been seen to work after it.
def healthy_after(call):
    try:
        return call()
    finally:
        assert make().integrate1d(IMAGE, 10).intensity


try:
    {body}
except BaseException as error:
    print("raised", type(error).__name__)
    print(type(error).__name__, " | ".join(str(error)[:300].splitlines()), file=sys.stderr)
else:
    print("returned")
"""

# Outcomes. ANY: an exception of any class, or an answer: the interpreter just has
# to survive. A tuple lists the exception classes allowed.
ANY = "any"
RETURNED = "returned"
VALUE = "ValueError"
OVERFLOW = "OverflowError"
MEMORY = "MemoryError"
VALUE_OR_MEMORY = (VALUE, MEMORY)

METHODS = ["histogram", "counting", "pixel_split", "supersampled"]
TABLE_METHODS = METHODS[1:]
HUGE = [2**63, 2**64 - 1]


def cases():
    c = []

    def add(name, body, expected):
        c.append(pytest.param(body, expected, id=name))

    # Counts beyond any memory are refused before anything is allocated for them.
    for method in METHODS:
        for n in HUGE:
            add(f"n_points={n}-{method}", f"make({method!r}).integrate1d(IMAGE, {n})", VALUE)
            add(f"n_points={n}-std-{method}", f"make({method!r}).integrate1d(IMAGE, {n}, True, azimuthal_std=True)",
                VALUE)
        # Addressable, but not in any machine's memory: refused alike by every method.
        add(f"n_points=2**40-{method}", f"make({method!r}).integrate1d(IMAGE, 2**40)", VALUE)
        add(f"n_points=2**64-{method}", f"make({method!r}).integrate1d(IMAGE, 2**64)", OVERFLOW)
        # Products that wrap to 0 or to a small number in 64 bits, or that no memory holds.
        for nr, na in [(2**32, 2**32), (2**63, 2), (2**62 + 1, 4), (3, 2**63 + 1), (2**64 - 1, 2**64 - 1),
                       (2**30, 2**29)]:
            if method == "histogram" and nr < 2**32:
                if nr > 3:
                    continue  # 2**30 histogram bins do fit in 64 bits: that would really be tried
                expected = RETURNED  # it bins radially only; n_azimuthal is just reported back
            else:
                expected = VALUE if nr * na >= 2**64 else VALUE_OR_MEMORY
            add(f"2d-{nr}x{na}-{method}", f"make({method!r}).integrate2d(IMAGE, {nr}, {na})", expected)
    for n in HUGE:
        add(f"multi-n_points={n}",
            f"kestoral.MultiIntegrator([make(radial_range=(0.0, 0.1))]).integrate1d([IMAGE], {n}, True)", VALUE)

    # Images without pixels, and of one pixel.
    for method in METHODS:
        for shape in [(0, 6), (8, 0), (0, 0)]:
            add(f"empty{shape}-1d-{method}", f"make({method!r}).integrate1d(np.zeros({shape}), 10, True)", VALUE)
            add(f"empty{shape}-std-{method}",
                f"make({method!r}).integrate1d(np.zeros({shape}), 10, azimuthal_std=True)", VALUE)
            add(f"empty{shape}-2d-{method}", f"make({method!r}).integrate2d(np.zeros({shape}), 10, 4, True)", VALUE)
        add(f"1x1-1d-{method}", f"make({method!r}).integrate1d(np.ones((1, 1)), 10, True, azimuthal_std=True)",
            RETURNED)
        add(f"1x1-2d-{method}", f"make({method!r}).integrate2d(np.ones((1, 1)), 10, 4, True)", RETURNED)
    add("empty-with-range", "make(radial_range=(0.0, 0.1)).integrate1d(np.zeros((0, 6)), 10)", VALUE)
    add("empty-mask-and-image",
        "a = make(); a.set_mask(np.zeros((0, 0), np.uint8)); a.integrate1d(np.zeros((0, 0)), 10)", VALUE)
    add("mask-of-another-shape", "a = make(); a.set_mask(np.zeros((3, 5), bool)); a.integrate1d(IMAGE, 10)", VALUE)

    # Geometry values that no detector has pass through the formulas unchecked.
    bad_geometry = {
        "distance-nan": {"distance": float("nan")},
        "distance-inf": {"distance": float("inf")},
        "distance-zero": {"distance": 0.0},
        "distance-negative": {"distance": -0.1},
        "pixel1-zero": {"pixel1": 0.0},
        "pixel2-negative": {"pixel2": -1e-4},
        "pixels-zero": {"pixel1": 0.0, "pixel2": 0.0},
        "pixel1-inf": {"pixel1": float("inf")},
        "poni1-nan": {"poni1": float("nan")},
        "rot1-inf": {"rot1": float("inf")},
        "rot3-nan": {"rot3": float("nan")},
        "all-zero": {k: 0.0 for k in GEOMETRY},
    }
    for name, values in bad_geometry.items():
        for method in METHODS:
            add(f"{name}-{method}",
                f"a = make({method!r}, {values!r}); a.integrate1d(IMAGE, 10, True, azimuthal_std=True);"
                " a.integrate2d(IMAGE, 5, 4, True)", RETURNED)
    for wavelength, expected in [("0.0", VALUE), ("-1e-10", VALUE), ("nan", VALUE), ("inf", RETURNED)]:
        add(f"q-wavelength={wavelength}",
            f"make(geometry={{'wavelength': {wavelength}}}, unit='q_nm^-1').integrate1d(IMAGE, 10)", expected)

    # Calibration grids too large to count, or with nothing to score, find nothing and end promptly.
    auto = ("kestoral.auto_calibrate([(10.0, 20.0), (30.0, 5.0), (7.0, 9.0)], "
            "kestoral.Calibrant.from_d_spacings('c', [3.0, 2.0, 1.5]), 1e-10, 1e-4, 1e-4, {settings})")
    for settings in ["method='grid', grid_max_peaks=0", "method='grid', grid_rot_steps=2**32",
                     "method='auto', grid_poni_steps=2**63", "method='grid', grid_rot_steps=2**64-1",
                     "method='grid', grid_max_ring_index=0", "method='grid', grid_distance_min=nan",
                     "method='grid', grid_tolerance_rad=inf, grid_top_k=2**64-1", "method='auto', huber_c=nan",
                     "method='grid', grid_distance_steps=2**64-1, grid_rot_steps=1, grid_poni_steps=1",
                     "method='auto', grid_distance_steps=2**40", "method='grid', grid_poni_steps=2**17"]:
        add(f"auto_calibrate-{settings}", auto.format(settings=settings), VALUE)

    # Control points and peaks that lie nowhere are refused, not fitted.
    for value in ["nan", "inf", "-inf"]:
        add(f"points-add-{value}", f"kestoral.CalibrationPoints().add(1.0, {value})", VALUE)
        add(f"points-extend-{value}", f"kestoral.CalibrationPoints().extend([1.0, {value}], [2.0, 3.0], [0, None])",
            VALUE)
        for method in ["radial", "ransac", "grid", "auto"]:
            add(f"auto_calibrate-peak-{value}-{method}",
                f"kestoral.auto_calibrate([(10.0, 20.0)] * 30 + [({value}, 5.0)], "
                f"kestoral.Calibrant.from_d_spacings('c', [3.0, 2.0]), 1e-10, 1e-4, 1e-4, method={method!r})", VALUE)

    # Radial ranges reversed, empty or not finite are refused; extreme finite ones are binned as given.
    for rr, expected in [("(0.1, 0.0)", VALUE), ("(0.05, 0.05)", VALUE), ("(nan, 0.1)", VALUE), ("(0.0, nan)", VALUE),
                         ("(-inf, inf)", VALUE), ("(1e308, -1e308)", VALUE), ("(-1e308, 1e308)", RETURNED)]:
        for method in TABLE_METHODS:
            add(f"radial_range={rr}-{method}",
                f"a = make({method!r}, radial_range={rr}); a.integrate1d(IMAGE, 10, True);"
                " a.integrate1d(IMAGE, 10, azimuthal_std=True); a.integrate2d(IMAGE, 5, 4)", expected)

    # Azimuthal pairs: not finite or a step not above 0 is refused; pixel splitting
    # refuses steps so narrow that one pixel would cover millions of bins.
    for method in TABLE_METHODS:
        narrow = VALUE if method == "pixel_split" else RETURNED
        for pair, expected in [("(0.0, 0.0)", VALUE), ("(0.0, -1.0)", VALUE), ("(0.0, nan)", VALUE),
                               ("(0.0, 5e-324)", narrow), ("(0.0, 1e-300)", narrow), ("(0.0, 1e-9)", narrow),
                               ("(1e300, 1e-300)", narrow), ("(0.0, inf)", VALUE), ("(nan, 0.5)", VALUE),
                               ("(inf, 0.5)", VALUE)]:
            add(f"azimuthal_range={pair}-{method}", f"make({method!r}).integrate2d(IMAGE, 5, 4, True, {pair})",
                expected)

    # Supersampling factors that give no sample, or more than memory holds.
    for n_ss in [0, 10**6, 2**32, 2**64 - 1]:
        add(f"n_ss={n_ss}-1d", f"make('supersampled', n_ss={n_ss}).integrate1d(IMAGE, 10)", VALUE)
        add(f"n_ss={n_ss}-1d-range",
            f"make('supersampled', n_ss={n_ss}, radial_range=(0.0, 0.1)).integrate1d(IMAGE, 10)", VALUE)
        add(f"n_ss={n_ss}-2d", f"make('supersampled', n_ss={n_ss}).integrate2d(IMAGE, 5, 4)", VALUE)

    # Calibration: background filters wider than any kernel, bin counts beyond memory,
    # images that are all NaN.
    # A kernel of 2**24 taps or more is refused before anything is allocated.
    for valley, expected in [("1e15", VALUE), ("2e18", VALUE), ("3e18", VALUE), ("inf", VALUE), ("2097152", VALUE),
                             ("nan", RETURNED), ("-inf", RETURNED), ("1e-300", RETURNED)]:
        add(f"find_peaks_image-valley={valley}", f"kestoral.find_peaks_image(IMAGE, valley_size={valley})", expected)
        add(f"find_peaks_massif-valley={valley}", f"kestoral.find_peaks_massif(IMAGE, (3, 3), valley_size={valley})",
            expected)
    add("find_peaks-all-nan", "kestoral.find_peaks_image(np.full((300, 200), nan), max_peaks=2**64 - 1);"
        " kestoral.find_peaks_massif(np.full((300, 200), nan), (5, 5), max_peaks=2**64 - 1)", RETURNED)
    ring = "[(100 + 50 * math.cos(t / 7), 90 + 50 * math.sin(t / 7)) for t in range(60)]"
    for width, radius in [("0.0", "5000.0"), ("5e-324", "5000.0"), ("1.0", "1e308"), ("nan", "inf"), ("-1.0", "nan")]:
        add(f"estimate_ring_center-width={width}-radius={radius}",
            f"kestoral.estimate_ring_center({ring}, radial_bin_width={width}, max_radius_px={radius}, max_trials=50)",
            RETURNED)

    # Files that are not what they claim to be, as images, masks and PONI files.
    # FIFOs and devices are refused unopened: they could block or never end.
    loads = {
        "image": "make().integrate1d(os.path.join(TMP, {f!r}), 10)",
        "image-2d": "make().integrate2d(os.path.join(TMP, {f!r}), 10, 4)",
        "mask": "make().set_mask(os.path.join(TMP, {f!r}))",
        "multi": "kestoral.MultiIntegrator([make(radial_range=(0.0, 0.1))]).integrate1d([os.path.join(TMP, {f!r})], 10)",
    }
    for f in ["truncated.tif", "huge-header.tif", "huge-8bit.tif", "tiles-past-end.tif", "strip-past-end.tif",
              "zero-tile.tif", "garbage.tif", "empty.tif", "directory", "fifo", "/dev/zero", "/dev/null"]:
        for kind, template in loads.items():
            add(f"{kind}-{f}", template.format(f=f), VALUE)
    # In a batch, every one of them is that item's error, next to a good file.
    hostile = ["truncated.tif", "huge-8bit.tif", "tiles-past-end.tif", "garbage.tif", "empty.tif", "directory",
               "fifo", "/dev/null", "whole.tif"]
    batch_paths = f"[os.path.join(TMP, f) for f in {hostile!r}]"
    add("batch1d-hostile-files", f"r = make().batch1d({batch_paths}, 10, True, 4, azimuthal_std=True);"
        " assert [x.is_ok() for x in r] == [False] * 8 + [True]", RETURNED)
    add("batch2d-hostile-files", f"r = make().batch2d({batch_paths}, 10, 4, True, (0.0, 0.1), 4);"
        " assert [x.is_ok() for x in r] == [False] * 8 + [True]", RETURNED)
    whole = "[os.path.join(TMP, 'whole.tif')] * 3"
    add("batch2d-pair-fault-stays-per-item", f"r = make().batch2d({whole}, 10, 4, azimuthal_range=(0.0, 0.0));"
        " assert len(r) == 3 and not any(x.is_ok() for x in r)", RETURNED)
    add("batch-mask-of-another-shape", f"a = make(); a.set_mask(np.zeros((3, 5), bool)); r = a.batch1d({whole}, 10);"
        " assert len(r) == 3", RETURNED)
    add("batch-arrays-mask-of-another-shape",
        "a = make(); a.set_mask(np.zeros((3, 5), bool)); a.batch1d([IMAGE, IMAGE], 10)", VALUE)
    add("batch-arrays-empty", "make().batch1d([IMAGE, np.zeros((0, 6))], 10)", VALUE)
    # Streams: the same files and faults are each item's error, and every item comes back.
    add("batch1d_iter-hostile-files", f"r = list(make().batch1d_iter({batch_paths}, 10, True, 4, azimuthal_std=True));"
        " assert [x.is_ok() for x in r] == [False] * 8 + [True]", RETURNED)
    add("batch2d_iter-hostile-files-generator",
        f"r = list(make().batch2d_iter(iter({batch_paths}), 10, 4, True, (0.0, 0.1), 4));"
        " assert [x.is_ok() for x in r] == [False] * 8 + [True]", RETURNED)
    for call in ["batch1d_iter([IMAGE, IMAGE], 10)", "batch1d_iter([IMAGE, IMAGE], 10, azimuthal_std=True)",
                 "batch2d_iter([IMAGE, IMAGE], 10, 4)", "batch1d_iter(iter([IMAGE, IMAGE]), 10)"]:
        add(f"stream-mask-of-another-shape-{call}",
            f"a = make(); a.set_mask(np.zeros((3, 5), bool)); r = list(a.{call});"
            " assert len(r) == 2 and not any(x.is_ok() for x in r)", RETURNED)
    add("stream-pair-fault-stays-per-item", f"r = list(make().batch2d_iter({whole}, 10, 4, azimuthal_range=(0.0, 0.0)));"
        " assert len(r) == 3 and not any(x.is_ok() for x in r)", RETURNED)
    for n in HUGE:
        add(f"batch-counts={n}", f"make().batch1d({whole}, 10, num_workers={n}, num_threads={n})", RETURNED)
        add(f"batch1d-n_points={n}", f"make().batch1d({whole}, {n})", RETURNED)
        add(f"batch2d-{n}x{n}", f"make().batch2d({whole}, {n}, {n})", VALUE)
    # As integrate2d: the histogram method bins radially and reports n_azimuthal back.
    add("batch2d-3x2**63-histogram",
        f"r = make('histogram').batch2d({whole}, 3, 2**63); assert r[0].result.n_azimuthal == 2**63", RETURNED)

    # Lengths that lie: a length no memory holds is refused before any reading, a
    # smaller lie reads what is there; a stream reads what a lying sequence yields.
    whole_tif = "os.path.join(TMP, 'whole.tif')"
    multi = "kestoral.MultiIntegrator([make(radial_range=(0.0, 0.1))])"
    lists = {
        "from_d_spacings": ("kestoral.Calibrant.from_d_spacings('c', {})", "[3.0, 2.0]"),
        "batch1d-paths": ("make().batch1d({}, 10)", f"[{whole_tif}] * 2"),
        "batch1d-arrays": ("make().batch1d({}, 10)", "[IMAGE] * 2"),
        "batch2d": ("make().batch2d({}, 10, 4)", f"[{whole_tif}] * 2"),
        "multi": ("kestoral.MultiIntegrator({})", "[make(radial_range=(0.0, 0.1))]"),
        "multi-integrate1d": (multi + ".integrate1d({}, 10)", "[IMAGE]"),
        "multi-batch1d-sets": (multi + ".batch1d({}, 10)", "[[IMAGE]] * 2"),
        "multi-batch1d-set": (multi + ".batch1d([{}], 10)", "[IMAGE]"),
        "ransac_ellipses": ("kestoral.ransac_ellipses({})", "[(1.0, 2.0), (3.0, 4.0)]"),
        "estimate_ring_center": ("kestoral.estimate_ring_center({})", "[(1.0, 2.0), (3.0, 4.0)]"),
        "identify_rings": ("kestoral.identify_rings({}, kestoral.Calibrant.from_d_spacings('c', [2.0]), 1e-10)", "[]"),
        "auto_calibrate-peaks": ("kestoral.auto_calibrate({}, kestoral.Calibrant.from_d_spacings('c', [2.0]), "
                                 "1e-10, 1e-4, 1e-4)", "[(1.0, 2.0), (3.0, 4.0)]"),
        "extend": ("kestoral.CalibrationPoints().extend({}, [1.0, 2.0], [0, None])", "[1.0, 2.0]"),
    }
    for name, (template, items) in lists.items():
        for length in [2**62, 2**40]:
            add(f"lying-len={length}-{name}", f"healthy_after(lambda: {template.format(f'Lying({items}, {length})')})",
                MEMORY)
    add("range(2**62)-from_d_spacings", "healthy_after(lambda: kestoral.Calibrant.from_d_spacings('c', range(2**62)))",
        MEMORY)
    for name in ["from_d_spacings", "batch1d-paths", "batch1d-arrays", "multi-batch1d-sets", "extend"]:
        template, items = lists[name]
        add(f"lying-len=1000-{name}", f"healthy_after(lambda: {template.format(f'Lying({items}, 1000)')})", RETURNED)
    for length in [2**62, 1000]:
        for call in ["batch1d_iter({}, 10)", "batch2d_iter({}, 10, 4)"]:
            stream = call.format(f"Lying([IMAGE] * 2, {length})")
            add(f"lying-len={length}-{call}", f"r = healthy_after(lambda: list(make().{stream}));"
                " assert len(r) == 2 and all(x.is_ok() for x in r)", RETURNED)

    # Lines that are not UTF-8 or hold no known key are passed over, and any number
    # is a geometry value (a literal beyond the float range reads as infinity).
    poni_files = {
        "garbage.poni": ANY, "truncated.tif": ANY, "latin1.poni": ANY, "nul.poni": VALUE, "bad-config.poni": VALUE,
        "long-line.poni": VALUE, "huge-values.poni": RETURNED, "directory": VALUE, "fifo": VALUE,
        "/dev/zero": VALUE, "/dev/null": VALUE,
    }
    for f, expected in poni_files.items():
        add(f"poni-{f}", f"kestoral.Integrator(os.path.join(TMP, {f!r})).integrate1d(IMAGE, 10)", expected)
    for f in ["garbage.tif", "truncated.tif", "latin1.poni", "nul.poni", "long-line.poni", "directory", "fifo",
              "/dev/zero", "/dev/null"]:
        add(f"calibrant-{f}", f"kestoral.Calibrant.from_file(os.path.join(TMP, {f!r}))", "OSError")
    return c


def _ifd_tiff(entries, extra=b""):
    """A little-endian classic TIFF: one directory right after the header, then `extra`.

    entries: (tag, type, values); arrays longer than one LONG go after the directory.
    """
    entries = sorted(entries)
    ifd_size = 2 + 12 * len(entries) + 4
    out_of_line = b""
    records = b""
    base = 8 + ifd_size
    for tag, kind, values in entries:
        fmt = {3: "<H", 4: "<I"}[kind]
        packed = b"".join(struct.pack(fmt, v) for v in values)
        if len(packed) <= 4:
            value = packed.ljust(4, b"\0")
        else:
            value = struct.pack("<I", base + len(out_of_line))
            out_of_line += packed
        records += struct.pack("<HHI", tag, kind, len(values)) + value
    head = b"II*\0" + struct.pack("<I", 8)
    return head + struct.pack("<H", len(entries)) + records + b"\0\0\0\0" + out_of_line + extra


def _strip_tiff(width, height, bits, offset, count, rows_per_strip=None):
    return _ifd_tiff([
        (256, 4, [width]), (257, 4, [height]), (258, 3, [bits]), (259, 3, [1]), (262, 3, [1]),
        (273, 4, [offset]), (277, 3, [1]), (278, 4, [rows_per_strip or height]), (279, 4, [count]),
    ])


@pytest.fixture(scope="module")
def hostile_files(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("hostile")
    whole = tmp / "whole.tif"
    tifffile.imwrite(whole, ring_image())
    data = whole.read_bytes()
    (tmp / "truncated.tif").write_bytes(data[: len(data) // 2])
    # 100000 x 100000 16-bit samples in one strip that is not there.
    (tmp / "huge-header.tif").write_bytes(_strip_tiff(100000, 100000, 16, 8, 0xFFFFFFFF))
    # Within the decoding limits, a few hundred bytes claiming 64 Mi samples, with rows far past the end.
    (tmp / "huge-8bit.tif").write_bytes(_strip_tiff(8192, 8192, 8, 10**9, 8192 * 8192))
    (tmp / "strip-past-end.tif").write_bytes(_strip_tiff(64, 48, 16, 0xFFFFFF00, 64 * 48 * 2))
    tile_tags = [(256, 4, [32]), (257, 4, [32]), (258, 3, [16]), (259, 3, [1]), (262, 3, [1]), (277, 3, [1]),
                 (322, 4, [16]), (323, 4, [16])]
    (tmp / "tiles-past-end.tif").write_bytes(
        _ifd_tiff(tile_tags + [(324, 4, [0xFFFFFF00, 2**31, 10**9, 8]), (325, 4, [512] * 4)]))
    (tmp / "zero-tile.tif").write_bytes(
        _ifd_tiff([t for t in tile_tags if t[0] not in (322, 323)] + [(322, 4, [0]), (323, 4, [0]),
                                                                      (324, 4, [8]), (325, 4, [512])]))
    rng = np.random.default_rng(7)
    (tmp / "garbage.tif").write_bytes(b"II*\0" + rng.bytes(4096))
    (tmp / "empty.tif").write_bytes(b"")
    (tmp / "directory").mkdir()
    os.mkfifo(tmp / "fifo")
    (tmp / "garbage.poni").write_bytes(rng.bytes(8192))
    (tmp / "nul.poni").write_bytes(b"Distance: 0.1\0\nPixelSize1: \0\0\0\n")
    (tmp / "latin1.poni").write_bytes("Distance: 0.1\nDetector: d\xe9tecteur\nPoni1: \xb5\n".encode("latin-1"))
    (tmp / "long-line.poni").write_bytes(b"Distance: " + b"9" * (4 << 20))
    (tmp / "bad-config.poni").write_bytes(
        b'Detector_config: {\nDetector_config: \xc3\xa9\nDetector_config: {"pixel1": nan, "pixel2": [1e-4]}\n')
    write_poni(tmp / "huge-values.poni", {**GEOMETRY, "distance": 1e308, "poni1": -1e308})
    return str(tmp)


def sanitizer_would_abort(expected):
    """The sanitizer's allocator ends the process where a failed allocation would raise MemoryError."""
    return isinstance(expected, tuple) and MEMORY in expected and bool(os.environ.get("KESTORAL_SANITIZED"))


@pytest.fixture(scope="module")
def children(request, hostile_files):
    """Starts every selected case at once, each in its own interpreter."""
    bodies = {
        item.callspec.id: item.callspec.params["body"]
        for item in request.session.items
        if item.originalname == "test_hostile_input_ends_in_an_exception_not_a_crash"
        and not sanitizer_would_abort(item.callspec.params["expected"])
    }
    pool = ThreadPoolExecutor(max_workers=os.cpu_count() or 4)
    runs = {
        case: pool.submit(run_python, CHILD.format(geometry=GEOMETRY, tmp=hostile_files, body=body), timeout=60)
        for case, body in bodies.items()
    }
    yield runs
    pool.shutdown(cancel_futures=True)


@pytest.mark.parametrize("body, expected", cases())
def test_hostile_input_ends_in_an_exception_not_a_crash(request, children, body, expected):
    if sanitizer_would_abort(expected):
        pytest.skip(sanitizer_would_abort.__doc__)
    done = children[request.node.callspec.id].result()
    assert done.returncode == 0, f"child died with {done.returncode}:\n{done.stderr[-2000:]}"
    outcome = done.stdout.split()
    assert outcome[:1] in (["raised"], ["returned"]), done.stdout + done.stderr[-2000:]
    if expected == RETURNED:
        assert outcome == ["returned"], done.stderr[-2000:]
    elif expected != ANY:
        allowed = expected if isinstance(expected, tuple) else (expected,)
        assert outcome[0] == "raised" and outcome[1] in allowed, done.stderr[-2000:]


@pytest.mark.skipif(bool(os.environ.get("KESTORAL_SANITIZED")), reason="the sanitizer's allocator touches what it maps")
def test_a_compressed_image_that_fails_early_commits_little(tmp_path):
    # 16384 x 16384 8-bit samples in Deflate strips of garbage: within the limits,
    # 2 GiB as float64, and nothing decodes.
    side, rows_per_strip = 16384, 512
    n_strips = side // rows_per_strip

    def tiff(data_at):
        return _ifd_tiff([
            (256, 4, [side]), (257, 4, [side]), (258, 3, [8]), (259, 3, [8]), (262, 3, [1]),
            (273, 4, [data_at] * n_strips), (277, 3, [1]), (278, 4, [rows_per_strip]), (279, 4, [4096] * n_strips),
        ])

    header_size = len(tiff(0))
    path = tmp_path / "deflate.tif"
    path.write_bytes(tiff(header_size) + np.random.default_rng(3).bytes(4096))
    code = (
        "import kestoral\n"
        "ai = kestoral.Integrator.from_poni_dict({'distance': 0.1})\n"
        "try:\n"
        f"    ai.integrate1d({str(path)!r}, 10)\n"
        "except ValueError as e:\n"
        "    print(str(e).startswith('Failed to load TIFF: '))\n"
        # This process's own peak: ru_maxrss would also count its parent's from
        # before the exec.
        "print(next(int(line.split()[1]) * 1024 for line in open('/proc/self/status') if line.startswith('VmHWM:')))\n"
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    failed, peak = done.stdout.split()
    assert failed == "True"
    assert int(peak) < 512 * 1024 * 1024


@pytest.mark.skipif(bool(os.environ.get("KESTORAL_SANITIZED")), reason="the sanitizer reserves more than the cap")
def test_a_giant_line_is_refused_before_it_is_held(tmp_path):
    # Sparse files of 1 GiB: a short first line, then zeros and no line feed.
    poni, d_file = tmp_path / "giant.poni", tmp_path / "giant.D"
    for path, first_line in [(poni, b"Distance: 0.1\n"), (d_file, b"4.0\n")]:
        with open(path, "wb") as f:
            f.write(first_line)
            f.truncate(1 << 30)
    code = f"""
import resource, kestoral
size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20),) * 2)
for call, kind in [(lambda: kestoral.Integrator({str(poni)!r}), ValueError),
                   (lambda: kestoral.Calibrant.from_file({str(d_file)!r}), OSError)]:
    try:
        call()
    except kind as error:
        print(error)
"""
    done = run_python(code)
    assert done.stdout.splitlines() == ["Failed to load PONI: line 2 is too long", "line 2 is too long"], done.stderr
