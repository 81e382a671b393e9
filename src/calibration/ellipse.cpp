#include "calibration/ellipse.h"

#include <cmath>
#include <limits>

namespace kestoral::calibration {

namespace {

constexpr double kTiny = 1e-30;

// The major-axis angle: the direction of the eigenvector of λ1 = (s - h) / 2.
// tan θ = (λ1 - A) / (B/2) cancels badly when the axis lies along d1 and B is
// small; both forms below are that same ratio rewritten without the difference.
double major_axis_angle(double a, double b, double c, double h) {
    if (std::fabs(b) < kTiny) {
        if (std::fabs(a - c) < kTiny) return 0.0;
        return a < c ? 0.0 : M_PI / 2;
    }
    if (c >= a) return std::atan(-b / ((c - a) + h));
    return std::atan(((c - a) - h) / b);
}

}  // namespace

std::optional<EllipseFit> fit_conic_lsq(std::span<const Point> points) {
    if (points.size() < 5) return std::nullopt;
    double m[5][5] = {};
    double r[5] = {};
    for (const auto& [x, y] : points) {
        const double xx = x * x;
        const double xy = x * y;
        const double yy = y * y;
        const double phi[5] = {xx, xy, yy, x, y};
        for (int i = 0; i < 5; ++i) {
            for (int k = 0; k < 5; ++k) m[i][k] += phi[i] * phi[k];
            r[i] += phi[i];
        }
    }

    for (int i = 0; i < 5; ++i) {
        int pivot = i;
        double best = std::fabs(m[i][i]);
        for (int j = i + 1; j < 5; ++j) {
            if (std::fabs(m[j][i]) > best) {
                best = std::fabs(m[j][i]);
                pivot = j;
            }
        }
        if (best < 1e-300) return std::nullopt;
        if (pivot != i) {
            for (int k = 0; k < 5; ++k) std::swap(m[i][k], m[pivot][k]);
            std::swap(r[i], r[pivot]);
        }
        for (int j = i + 1; j < 5; ++j) {
            const double f = m[j][i] / m[i][i];
            for (int k = i; k < 5; ++k) m[j][k] -= m[i][k] * f;
            r[j] -= f * r[i];
        }
    }
    double u[5];
    for (int i = 4; i >= 0; --i) {
        double acc = r[i];
        for (int k = i + 1; k < 5; ++k) acc -= m[i][k] * u[k];
        u[i] = acc / m[i][i];
    }

    double a = u[0], b = u[1], c = u[2], d = u[3], e = u[4], f = -1.0;
    if (a < 0.0) {
        a = -a, b = -b, c = -c, d = -d, e = -e;
        f = 1.0;
    }
    const double det = 4.0 * a * c - b * b;
    if (!(det >= kTiny)) return std::nullopt;
    const double s = a + c;
    const double h = std::sqrt(b * b + (a - c) * (a - c));
    const double lambda1 = (s - h) * 0.5;
    const double lambda2 = (s + h) * 0.5;
    if (!(lambda1 > 0.0) || !(lambda2 > 0.0)) return std::nullopt;
    const double x0 = (b * e - 2.0 * c * d) / det;
    const double y0 = (b * d - 2.0 * a * e) / det;
    const double q0 = (((a * x0 * x0 + b * x0 * y0) + c * y0 * y0) + d * x0) + e * y0 + f;
    if (!(q0 < 0.0)) return std::nullopt;

    EllipseFit fit;
    fit.conic = {a, b, c, d, e, f};
    fit.center = {x0, y0};
    fit.semi_major = std::sqrt(-q0 / lambda1);
    fit.semi_minor = std::sqrt(-q0 / lambda2);
    fit.theta = major_axis_angle(a, b, c, h);
    return fit;
}

double sampson_distance(const Conic& conic, Point point) {
    const auto& [a, b, c, d, e, f] = conic;
    const auto [x, y] = point;
    const double gx = 2.0 * a * x + b * y + d;
    const double gy = 2.0 * c * y + b * x + e;
    const double n = std::sqrt(gy * gy + gx * gx);
    if (n < kTiny) return std::numeric_limits<double>::infinity();
    const double q = (((a * x * x + b * x * y) + c * y * y) + d * x) + e * y + f;
    return std::fabs(q) / n;
}

}  // namespace kestoral::calibration
