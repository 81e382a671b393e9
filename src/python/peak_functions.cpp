// Peak picking and ring-centre estimation from Python.
#include "calibration/massif.h"
#include "calibration/ring_center.h"
#include "python/calibration_args.h"
#include "python/interpreter.h"
#include "python/registry.h"

namespace kestoral::python {

namespace {

// A given valley_size is used as is; otherwise the default depends only on the row and column
// counts, taken from the already checked view.
double valley_size_or_default(const std::optional<double>& valley_size, const ImageView& view) {
    return valley_size ? *valley_size : calibration::default_valley_size(view.rows, view.cols);
}

// Uses given() rather than the plain nullptr test the other optional arguments of this file use.
std::optional<double> optional_valley_size(PyObject* slot) {
    if (!given(slot)) return std::nullopt;
    return convert_argument("valley_size", [&] { return to_float(slot); });
}

constexpr const char* kImageParameters[] = {"image", "valley_size", "threshold_factor", "max_peaks"};
// The class name is null since this is a module function; only image is required.
constexpr ArgumentSpec kImageSpec{nullptr, "find_peaks_image", kImageParameters, 1};

PyObject* find_peaks_image(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_object_frame([&] {
        auto slots = extract_arguments<4>(kImageSpec, args, nargs, kwnames);
        // The image converts first, but its shape and data are checked by checked_image_view only
        // after every other argument has converted.
        const CalibrationImage image = convert_argument("image", [&] { return to_calibration_image(slots[0]); });
        const std::optional<double> valley_size = optional_valley_size(slots[1]);
        // An omitted slot takes its default without any conversion; 3.0 and 5000 here match the
        // docstring signature.
        const double threshold_factor =
            slots[2] == nullptr ? 3.0 : convert_argument("threshold_factor", [&] { return to_float(slots[2]); });
        const std::uint64_t max_peaks =
            slots[3] == nullptr ? 5000 : convert_argument("max_peaks", [&] { return to_count(slots[3]); });
        const ImageView view = checked_image_view(image);
        // check_signals is handed to the search as its interrupt check, and the returned peak
        // coordinates become a Python list of pairs.
        return new_pair_list(calibration::find_peaks_image(view, valley_size_or_default(valley_size, view),
                                                           threshold_factor, max_peaks, check_signals));
    });
}

constexpr const char* kMassifParameters[] = {"image", "seed", "valley_size", "max_peaks", "dedup_dist"};
// image and seed are required; the rest are optional.
constexpr ArgumentSpec kMassifSpec{nullptr, "find_peaks_massif", kMassifParameters, 2};

PyObject* find_peaks_massif(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_object_frame([&] {
        auto slots = extract_arguments<5>(kMassifSpec, args, nargs, kwnames);
        const CalibrationImage image = convert_argument("image", [&] { return to_calibration_image(slots[0]); });
        // The seed converts to two counts, passed as row then column.
        const auto [seed_row, seed_col] = convert_argument("seed", [&] { return to_count_pair(slots[1]); });
        const std::optional<double> valley_size = optional_valley_size(slots[2]);
        // Defaults 200 and 1.0 apply only when the slot is omitted.
        const std::uint64_t max_peaks =
            slots[3] == nullptr ? 200 : convert_argument("max_peaks", [&] { return to_count(slots[3]); });
        const double dedup_dist =
            slots[4] == nullptr ? 1.0 : convert_argument("dedup_dist", [&] { return to_float(slots[4]); });
        const ImageView view = checked_image_view(image);
        return new_pair_list(calibration::find_peaks_massif(view, seed_row, seed_col,
                                                            valley_size_or_default(valley_size, view), max_peaks,
                                                            dedup_dist, check_signals));
    });
}

constexpr const char* kCenterParameters[] = {"peaks",         "max_trials", "radial_bin_width",
                                             "top_k_bins",    "max_radius_px", "rng_seed"};
constexpr ArgumentSpec kCenterSpec{nullptr, "estimate_ring_center", kCenterParameters, 1};

PyObject* estimate_ring_center(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_object_frame([&] {
        auto slots = extract_arguments<6>(kCenterSpec, args, nargs, kwnames);
        const std::vector<Point> peaks = convert_argument("peaks", [&] { return to_point_list(slots[0]); });
        // The defaults come from RingCenterOptions itself; each given argument overwrites one
        // field, and the defaults written in the docstring are not read by any code.
        calibration::RingCenterOptions options;
        if (slots[1] != nullptr) options.max_trials = convert_argument("max_trials", [&] { return to_count(slots[1]); });
        if (slots[2] != nullptr)
            options.radial_bin_width = convert_argument("radial_bin_width", [&] { return to_float(slots[2]); });
        if (slots[3] != nullptr) options.top_k_bins = convert_argument("top_k_bins", [&] { return to_count(slots[3]); });
        if (slots[4] != nullptr)
            options.max_radius_px = convert_argument("max_radius_px", [&] { return to_float(slots[4]); });
        if (slots[5] != nullptr) options.rng_seed = convert_argument("rng_seed", [&] { return to_count(slots[5]); });
        // An empty result becomes None, otherwise a (d1, d2) tuple.
        const auto centre = calibration::ring_center_ransac(peaks, options, check_signals);
        return centre ? new_pair_tuple(*centre) : PyRef::borrow(Py_None);
    });
}

}  // namespace

// These definitions sit outside the anonymous namespace, so other files can link to them.
PyMethodDef find_peaks_image_def = {
    "find_peaks_image", fastcall(find_peaks_image), METH_FASTCALL | METH_KEYWORDS,
    "find_peaks_image(image, valley_size=None, threshold_factor=3.0, max_peaks=5000)\n--\n\n"
    "Image-wide peak extraction without a seed. Returns sub-pixel\n"
    "`(d1, d2)` peak centers for every above-background blob.\n\n"
    "# Arguments\n"
    "* `image`            — 2D `float64` numpy array\n"
    "* `valley_size`      — Gaussian σ (px) of the background filter (adaptive default when `None`)\n"
    "* `threshold_factor` — pixels flagged as foreground when value exceeds\n"
    "`mean + threshold_factor · std` of the residual (default 3.0)\n"
    "* `max_peaks`        — cap on returned peaks (default 5000)"};

PyMethodDef find_peaks_massif_def = {
    "find_peaks_massif", fastcall(find_peaks_massif), METH_FASTCALL | METH_KEYWORDS,
    "find_peaks_massif(image, seed, valley_size=None, max_peaks=200, dedup_dist=1.0)\n--\n\n"
    "Massif-based peak picking from a seed.\n\n"
    "Given an image and an integer `(d1, d2)` seed, returns the sub-pixel peaks of the\n"
    "connected region above the local background that holds the seed.\n\n"
    "# Arguments\n"
    "* `image`        — 2D `float64` numpy array\n"
    "* `seed`         — `(d1, d2)` pixel indices near a peak\n"
    "* `valley_size`  — Gaussian σ (px) of the background filter; `None` selects\n"
    "  `max(5, max(dim1, dim2) / 50)`\n"
    "* `max_peaks`    — cap on returned sub-peaks (default 200)\n"
    "* `dedup_dist`   — merge peaks closer than this in pixel space (default 1.0)"};

PyMethodDef estimate_ring_center_def = {
    "estimate_ring_center", fastcall(estimate_ring_center), METH_FASTCALL | METH_KEYWORDS,
    "estimate_ring_center(peaks, max_trials=500, radial_bin_width=4.0, top_k_bins=10, max_radius_px=5000.0, "
    "rng_seed=13739370787864702989)\n--\n\n"
    "Estimate the **ring center** from a list of peak coordinates via 3-point\n"
    "circle RANSAC + radial-band consistency scoring.\n\n"
    "IMPORTANT: \"ring center\" is *not* the same as **PONI** (point of normal\n"
    "incidence). The ring center, the PONI and the beam center coincide only for a\n"
    "detector perpendicular to the beam; the result is a useful starting guess only\n"
    "while the rings are nearly circular (rot1 and rot2 at most a few degrees).\n\n"
    "The estimate is robust to partial arcs and to a beam off the detector as long as\n"
    "the near-circular assumption holds. Heavily tilted detectors need a tilt-aware,\n"
    "ellipse-based estimator (planned).\n\n"
    "Returns `(d1, d2)` or `None` if too few peaks / no consensus.\n\n"
    "# Arguments\n"
    "* `peaks`           — list of `(d1, d2)` peak coordinates\n"
    "* `max_trials`      — number of 3-point RANSAC samples (default 500)\n"
    "* `radial_bin_width`— width (px) of radial histogram bins for scoring\n"
    "* `top_k_bins`      — score = sum of the top-K bin counts\n"
    "* `max_radius_px`   — radii beyond this are ignored\n"
    "* `rng_seed`        — for reproducibility"};

}  // namespace kestoral::python
