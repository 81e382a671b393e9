/*
 * Finds rings in three stages. First ring_center_ransac locates a common centre. Then each peak's
 * distance from that centre is put into a histogram, which is smoothed with a mirrored Gaussian.
 * Each strict local maximum of the smoothed counts is taken as a ring radius, and the peaks inside
 * that band are fitted with a least-squares conic. A fit is kept only if it passes the axis-ratio
 * test and has enough Sampson-distance inliers; those inliers are then labelled with the ellipse's
 * index before the ellipses are reordered by semi-major axis.
 */
#include "calibration/radial.h"

#include <cmath>
#include <vector>

#include "calibration/gaussian.h"
#include "calibration/work_meter.h"
#include "math/saturate.h"

namespace kestoral::calibration {

std::optional<RansacEllipseResult> find_rings_radial(std::span<const Point> peaks, const RadialRingOptions& options,
                                                     const RingCenterOptions& ring_center_options,
                                                     const InterruptCheck& interrupt) {
    const std::optional<Point> center = ring_center_ransac(peaks, ring_center_options, interrupt);
    if (!center) return std::nullopt;

    std::vector<double> radii;
    radii.reserve(peaks.size());
    for (const Point& p : peaks) {
        const double u = p.first - center->first;
        const double v = p.second - center->second;
        radii.push_back(std::sqrt(u * u + v * v));
    }

    // The 0.1 floor also catches zero, negative and NaN widths, which would otherwise make the bin
    // count infinite. With the defaults, 5000 / 2.0 gives 2500 bins.
    const double bin_width = options.bin_width_px > 0.1 ? options.bin_width_px : 0.1;
    const std::uint64_t bins = saturating_u64(std::ceil(options.max_radius_px / bin_width));
    std::vector<std::uint64_t> counts(bins, 0);
    for (double r : radii) {
        if (options.max_radius_px <= r) continue;
        // A radius of 7.3 with width 2.0 falls in bin 3.
        const std::uint64_t i = saturating_u64(r / bin_width);
        if (i < bins) ++counts[i];
    }
    const std::vector<double> histogram(counts.begin(), counts.end());
    const double sigma = options.smooth_sigma_bins;
    const std::vector<double> smooth =
        smooth_mirrored(histogram, gaussian_weights(sigma, saturating_u64(std::ceil(3.0 * sigma))));

    RansacEllipseResult result;
    result.assignments.assign(peaks.size(), std::nullopt);
    const double min_count = static_cast<double>(options.min_bin_count);
    const double halfwidth = options.band_halfwidth_px;
    std::vector<Point> band;
    std::vector<std::size_t> band_peaks;
    WorkMeter meter(interrupt);
    // The first and last bins lack a neighbour on one side and never count as peaks, so fewer than
    // three bins yields nothing.
    for (std::size_t j = 1; j + 1 < bins; ++j) {
        // Both comparisons are strict, so a flat top of equal smoothed counts produces no ring.
        if (!(smooth[j] >= min_count && smooth[j] > smooth[j - 1] && smooth[j] > smooth[j + 1])) continue;
        meter.add(peaks.size());
        // The band is centred on the bin's middle: bin 3 at width 2.0 gives rho = 7.0.
        const double rho = (static_cast<double>(j) + 0.5) * bin_width;
        band.clear();
        band_peaks.clear();
        for (std::size_t p = 0; p < peaks.size(); ++p) {
            // Every peak is tested, including ones already claimed, so a peak lying in two
            // overlapping bands ends up assigned to the later ellipse.
            if (std::fabs(radii[p] - rho) <= halfwidth) {
                band.push_back(peaks[p]);
                band_peaks.push_back(p);
            }
        }
        if (band.size() < options.min_ring_points) continue;
        const std::optional<EllipseFit> fit = fit_conic_lsq(band);
        if (!fit) continue;
        // A NaN ratio passes here, unlike the RANSAC detector's test.
        if (options.max_axis_ratio && fit->semi_major / std::fmax(fit->semi_minor, 1e-12) > *options.max_axis_ratio) {
            continue;
        }
        std::vector<std::size_t> inliers;
        for (std::size_t b = 0; b < band.size(); ++b) {
            if (sampson_distance(fit->conic, band[b]) <= halfwidth) inliers.push_back(band_peaks[b]);
        }
        // The count is checked again after fitting, because the Sampson test can drop band points.
        if (inliers.size() < options.min_ring_points) continue;
        const std::uint64_t q = result.ellipses.size();
        for (std::size_t p : inliers) result.assignments[p] = q;
        result.ellipses.push_back(*fit);
    }
    if (result.ellipses.empty()) return std::nullopt;
    order_by_semi_major(result);
    return result;
}

}  // namespace kestoral::calibration
