"""Peak picking on synthetic images and ring-centre estimation from peak lists."""
import concurrent.futures
import math

import numpy as np
import pytest

import kestoral


def blobs(shape, centres, sigma=1.5, height=100.0):
    rows, cols = np.indices(shape, dtype=float)
    image = np.zeros(shape)
    for c1, c2 in centres:
        image += height * np.exp(-((rows - c1) ** 2 + (cols - c2) ** 2) / (2 * sigma**2))
    return image


def ring(shape, centre, radius, width=1.2, height=100.0):
    rows, cols = np.indices(shape, dtype=float)
    r = np.hypot(rows - centre[0], cols - centre[1])
    return height * np.exp(-((r - radius) ** 2) / (2 * width**2))


def test_single_pixel_and_plateau():
    image = np.zeros((64, 64))
    image[20, 30] = 10.0
    assert kestoral.find_peaks_image(image) == [(20.0, 30.0)]
    image[20, 31] = 10.0
    # Both plateau pixels are sites; each one's offset is clamped half a pixel towards the other.
    assert kestoral.find_peaks_image(image) == [(20.0, 30.5), (20.0, 30.5)]
    assert kestoral.find_peaks_image(image, max_peaks=0) == [(20.0, 30.5)]
    assert kestoral.find_peaks_image(image, max_peaks=1) == [(20.0, 30.5)]


def test_blobs_at_sub_pixel_centres():
    centres = [(20.3, 30.7), (50.45, 12.2), (90.85, 100.1), (64.0, 64.45)]
    peaks = kestoral.find_peaks_image(blobs((128, 128), centres))
    assert len(peaks) == len(centres)
    for (p1, p2), (c1, c2) in zip(sorted(peaks), sorted(centres)):
        assert abs(p1 - c1) <= 0.25 and abs(p2 - c2) <= 0.25


@pytest.mark.parametrize("valley_size", [None, 0.0])
def test_nan_background_or_pixel_passes_every_threshold(valley_size):
    image = np.zeros((64, 64))
    image[20, 30] = 10.0
    if valley_size is None:
        image[5, 5] = np.nan
    peaks = kestoral.find_peaks_image(image, valley_size=valley_size, max_peaks=10**6)
    # Every interior pixel without a strictly greater neighbour: all but the peak's 8 neighbours.
    assert len(peaks) == 62 * 62 - 8
    assert (20.0, 30.0) in peaks


def reference_sites(image, threshold_factor):
    """The peak sites in row order with their residuals, computed as the pickers do, bit for bit."""
    rows, cols = image.shape
    sigma = max(max(rows, cols) / 50, 5.0)
    r = math.ceil(4 * sigma)
    weights = [math.exp(-(float(k - r) * float(k - r)) / ((sigma + sigma) * sigma)) for k in range(2 * r + 1)]
    total = 0.0
    for w in weights:
        total += w
    weights = [w / total for w in weights]

    def mirror(n):
        q = np.abs(np.arange(-r, n + r))
        q = np.where(q >= n, 2 * n - 2 - q, q)
        return np.clip(q, 0, n - 1)

    across, down = mirror(cols), mirror(rows)
    middle = np.zeros_like(image)
    for k, w in enumerate(weights):
        middle = middle + w * image[:, across[k:k + cols]]
    background = np.zeros_like(image)
    for k, w in enumerate(weights):
        background = background + w * middle[down[k:k + rows], :]
    residual = image - background
    mean = np.add.accumulate(residual.ravel())[-1] / residual.size  # summed in order, as the picker does
    variance = np.add.accumulate(((residual - mean) ** 2).ravel())[-1] / residual.size
    threshold = math.sqrt(variance) * threshold_factor + mean
    inner = image[1:-1, 1:-1]
    overtopped = np.zeros(inner.shape, dtype=bool)
    for a in range(3):
        for b in range(3):
            overtopped |= image[a:a + rows - 2, b:b + cols - 2] > inner
    i, j = np.nonzero(~(residual[1:-1, 1:-1] <= threshold) & ~overtopped)
    return [(a + 1, b + 1, residual[a + 1, b + 1]) for a, b in zip(i.tolist(), j.tolist())]


def vertex(before, centre, after):
    curvature = before + after - 2.0 * centre
    return min(max((before - after) * 0.5 / curvature, -0.5), 0.5) if abs(curvature) > 1e-30 else 0.0


def peaks_at(image, sites):
    # A site has no greater neighbour, so the climb stays there and only the parabolic step applies.
    return [(i + vertex(image[i - 1, j], image[i, j], image[i + 1, j]),
             j + vertex(image[i, j - 1], image[i, j], image[i, j + 1])) for i, j, _ in sites]


def spread_over_tiles(sites, shape, cap):
    """The strongest `cap` sites taken round by round over 16 x 16 tiles, back in row order."""
    strength = lambda s: (math.isnan(s[2]), 0.0 if math.isnan(s[2]) else -s[2])  # NaN last
    by_tile = {}
    for site in sorted(sites, key=strength):  # stable: equal residuals stay in row order
        by_tile.setdefault((site[0] * 16 // shape[0], site[1] * 16 // shape[1]), []).append(site)
    ranked = sorted((rank, strength(s), s[:2], s) for group in by_tile.values() for rank, s in enumerate(group))
    return sorted(s for *_, s in ranked[:cap])


def crowded_top_and_weak_ring(shape=(160, 160)):
    """Strong spots packed into the top rows, a weaker beaded ring near the bottom."""
    rows, cols = np.indices(shape, dtype=float)
    rng = np.random.default_rng(3)
    image = np.zeros(shape)
    for c1 in np.arange(4.0, 60.0, 4.0):
        for c2 in np.arange(4.0, shape[1] - 4.0, 4.0):
            a, b = c1 + rng.uniform(-0.4, 0.4), c2 + rng.uniform(-0.4, 0.4)
            image += 1000.0 * rng.uniform(0.8, 1.2) * np.exp(-((rows - a) ** 2 + (cols - b) ** 2) / (2 * 0.8**2))
    r = np.hypot(rows - 125.3, cols - 80.6)
    chi = np.arctan2(rows - 125.3, cols - 80.6)
    return image + 300.0 * np.exp(-((r - 22.0) ** 2) / 2.0) * (1.2 + np.cos(24 * chi)) / 2.2


def test_uncapped_list_is_every_site_in_row_order():
    image = crowded_top_and_weak_ring()
    sites = reference_sites(image, 1.0)
    expected = peaks_at(image, sites)
    assert len(expected) > 500
    for max_peaks in (5000, len(sites)):
        assert kestoral.find_peaks_image(image, threshold_factor=1.0, max_peaks=max_peaks) == expected


def test_cap_keeps_the_strongest_spread_over_the_image():
    image = crowded_top_and_weak_ring()
    sites = reference_sites(image, 1.0)
    everything = peaks_at(image, sites)
    ring = [p for p in everything if p[0] > 90]
    assert ring and all(p[0] < 60 for p in everything[:200])  # the first 200 in row order miss the ring
    for cap in (200, 111, len(sites) - 1, 1):
        capped = kestoral.find_peaks_image(image, threshold_factor=1.0, max_peaks=cap)
        assert capped == peaks_at(image, spread_over_tiles(sites, image.shape, cap))
        assert len(capped) == cap
        found = iter(everything)
        assert all(p in found for p in capped)  # a subsequence: still in row order
    capped = kestoral.find_peaks_image(image, threshold_factor=1.0, max_peaks=200)
    tile = lambda p: (round(p[0]) // 10, round(p[1]) // 10)  # 160 / 16
    assert {tile(p) for p in capped} == {tile(p) for p in everything}  # no tile with peaks is left out
    assert len(set(ring) & set(capped)) >= len({tile(p) for p in ring})
    strongest = max(range(len(sites)), key=lambda k: sites[k][2])
    assert kestoral.find_peaks_image(image, threshold_factor=1.0, max_peaks=0) == [everything[strongest]]
    strip = image[:12]  # fewer rows than tiles
    strip_sites = reference_sites(strip, 1.0)
    assert kestoral.find_peaks_image(strip, threshold_factor=1.0, max_peaks=50) == peaks_at(
        strip, spread_over_tiles(strip_sites, strip.shape, 50))
    # NaN residuals rank last and tie, so row order decides within a tile.
    nan = np.full((40, 48), np.nan)
    nan_sites = reference_sites(nan, 3.0)
    for cap in (256, 300):
        expected = peaks_at(nan, spread_over_tiles(nan_sites, nan.shape, cap))
        assert kestoral.find_peaks_image(nan, max_peaks=cap) == expected
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        calls = [pool.submit(kestoral.find_peaks_image, image, None, 1.0, 200) for _ in range(8)]
        assert all(call.result() == capped for call in calls)


def test_background_equal_to_image_or_nan_finds_nothing():
    image = blobs((40, 40), [(20, 20)])
    assert kestoral.find_peaks_image(image, valley_size=-1.0) == []
    assert kestoral.find_peaks_massif(image, (20, 20), valley_size=-1.0) == []
    assert kestoral.find_peaks_massif(image, (20, 20), valley_size=0.0) == []


# No interior pixel, no peak: found at once, before any blur, however long the image
# (a blur whose width grows with the longer side would take minutes on the longest).
@pytest.mark.parametrize("shape, valley_size", [
    ((0, 0), None), ((0, 5), None), ((2, 50), None), ((50, 2), None),
    ((1, 10**6), None), ((10**6, 2), None), ((2, 64), 2e6),
])
def test_images_without_interior(shape, valley_size):
    image = np.ones(shape)
    assert kestoral.find_peaks_image(image, valley_size) == []
    if 0 in shape:
        assert kestoral.find_peaks_massif(image, (0, 0)) == []
    with pytest.raises(ValueError, match="^valley_size is too large$"):
        kestoral.find_peaks_image(image, valley_size=1e300)  # refused alike


def test_massif_of_a_ring():
    image = ring((128, 128), (64.0, 64.0), 40.0)
    peaks = kestoral.find_peaks_massif(image, (104, 64), max_peaks=500)
    assert peaks[0] == pytest.approx((104.0, 64.0), abs=0.25)  # the seed's own peak comes first
    assert len(peaks) > 20
    for p1, p2 in peaks:
        assert abs(math.hypot(p1 - 64.0, p2 - 64.0) - 40.0) < 1.0
    for i, a in enumerate(peaks):  # merged closer than dedup_dist
        for b in peaks[i + 1:]:
            assert math.dist(a, b) >= 1.0
    assert len(kestoral.find_peaks_massif(image, (104, 64), max_peaks=0)) == 2
    # With dedup_dist 0 pixels climbing to one maximum are all kept.
    assert len(kestoral.find_peaks_massif(image, (104, 64), max_peaks=10**6, dedup_dist=0.0)) > 2 * len(peaks)


def test_massif_seed_off_the_massif_or_the_image():
    image = blobs((40, 40), [(20, 20)])
    assert kestoral.find_peaks_massif(image, (40, 3)) == []
    assert kestoral.find_peaks_massif(image, (3, 3)) == []  # below its background


LAYOUT_ERRORS = [
    (lambda: kestoral.find_peaks_image(np.zeros((4, 5), dtype=np.float32)), TypeError,
     "'ndarray' object is not an instance of 'ndarray'", "image"),
    (lambda: kestoral.find_peaks_image([[1.0, 2.0]]), TypeError, "'list' object is not an instance of 'ndarray'", "image"),
    (lambda: kestoral.find_peaks_image(np.zeros((2, 2, 2))), TypeError, None, "image"),
    (lambda: kestoral.find_peaks_image(np.zeros((4, 5), order="F")), ValueError,
     "image must be C-contiguous (row-major) float64", None),
    (lambda: kestoral.find_peaks_massif(np.zeros((6, 8))[:, ::2], (0, 0)), ValueError,
     "image must be C-contiguous (row-major) float64", None),
    (lambda: kestoral.find_peaks_image(np.frombuffer(bytearray(8 * 20 + 1), offset=1).reshape(4, 5)), ValueError,
     "image must be contiguous: The given array is not contiguous or is misaligned.", None),
    (lambda: kestoral.find_peaks_massif(np.zeros((4, 4)), [1, 1]), TypeError,
     "'list' object is not an instance of 'tuple'", "seed"),
    (lambda: kestoral.find_peaks_massif(np.zeros((4, 4)), (1, 1, 1)), ValueError,
     "expected tuple of length 2, but got tuple of length 3", "seed"),
    (lambda: kestoral.find_peaks_massif(np.zeros((4, 4)), (-1, 1)), OverflowError, None, "seed"),
    (lambda: kestoral.find_peaks_massif(np.zeros((4, 4)), (1.0, 1)), TypeError, None, "seed"),
    (lambda: kestoral.find_peaks_image(np.zeros((4, 4)), threshold_factor=None), TypeError, None, "threshold_factor"),
    (lambda: kestoral.find_peaks_image(np.zeros((4, 4)), valley_size=math.inf), ValueError,
     "valley_size is too large", None),
    (lambda: kestoral.find_peaks_massif(np.ones((4, 4)), (1, 1), valley_size=1e300), ValueError,
     "valley_size is too large", None),
]


@pytest.mark.parametrize("call, kind, message, argument", LAYOUT_ERRORS)
def test_argument_and_layout_errors(call, kind, message, argument):
    with pytest.raises(kind) as caught:
        call()
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == ([f"while processing '{argument}'"] if argument else [])


def test_ring_center_from_exact_circle_points():
    points = [(512 + 100 * math.cos(t), 512 + 100 * math.sin(t)) for t in (0.3, 2.0, 4.1)]
    c1, c2 = kestoral.estimate_ring_center(points)
    assert abs(c1 - 512) < 1e-9 and abs(c2 - 512) < 1e-9
    assert kestoral.estimate_ring_center(points[:2]) is None
    assert kestoral.estimate_ring_center(points, max_trials=0) is None
    assert kestoral.estimate_ring_center([(0, 0), (1, 1), (2, 2), (3, 3)]) is None


def test_ring_center_from_noisy_rings_with_outliers(ring_points):
    geometry = dict(pixel1=1e-4, pixel2=1e-4, distance=0.2, poni1=0.0973, poni2=0.1021,
                    rot1=0.0, rot2=0.0, rot3=0.0, wavelength=1e-10)
    rng = np.random.default_rng(5)
    peaks = [p for ring_ in ring_points(geometry, [0.06, 0.1, 0.15], n_points=90, shape=(2048, 2048)) for p in ring_]
    peaks = [(a + rng.normal(0, 0.1), b + rng.normal(0, 0.1)) for a, b in peaks]
    peaks += [tuple(rng.uniform(0, 2048, 2)) for _ in range(40)]
    centre = kestoral.estimate_ring_center(peaks)
    # The beam meets the perpendicular detector at the PONI: pixel coordinate poni / pixel - 0.5.
    assert centre == pytest.approx((972.5, 1020.5), abs=0.5)
    assert kestoral.estimate_ring_center(peaks) == centre
    assert kestoral.estimate_ring_center(peaks, radial_bin_width=0.0) is not None  # no 2**64 counters
    assert kestoral.estimate_ring_center(peaks, radial_bin_width=math.nan) is not None


@pytest.mark.parametrize("peaks, kind, argument", [
    ([[1.0, 2.0]] * 3, TypeError, "peaks"),
    ("abc", TypeError, "peaks"),
    ([(1.0, 2.0, 3.0)] * 3, ValueError, "peaks"),
])
def test_ring_center_argument_errors(peaks, kind, argument):
    with pytest.raises(kind) as caught:
        kestoral.estimate_ring_center(peaks)
    assert caught.value.__notes__ == [f"while processing '{argument}'"]
    with pytest.raises(OverflowError):
        kestoral.estimate_ring_center([(0, 0)] * 3, rng_seed=2**64)


def test_ring_points_lie_on_their_cones(ring_points):
    from ring_points import two_theta_of_points

    geometry = dict(pixel1=7.5e-5, pixel2=1e-4, distance=0.15, poni1=0.05, poni2=0.06,
                    rot1=0.1, rot2=-0.2, rot3=0.3, wavelength=1e-10)
    rings = ring_points(geometry, [0.2, 0.5], n_points=24)
    assert all(len(r) == 24 for r in rings)
    for tth, points in zip([0.2, 0.5], rings):
        assert two_theta_of_points(geometry, points) == pytest.approx([tth] * 24, abs=1e-12)
