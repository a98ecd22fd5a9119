#include "bench_file/fit.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace bench {

std::optional<Fit> fit_scale(const std::vector<Point>& points, int degree, std::string& error) {
    if (degree < 1 || degree > 3) {
        error = "the degree is 1, 2 or 3";
        return std::nullopt;
    }
    std::set<double> distinct;
    for (const Point& p : points)
        distinct.insert(p.volts);
    if (distinct.size() < static_cast<std::size_t>(degree) + 1) {
        error = "a fit of degree " + std::to_string(degree) + " needs " + std::to_string(degree + 1) +
                " points that read different volts; there are " + std::to_string(distinct.size());
        return std::nullopt;
    }
    // About the middle of the volts, with x scaled to about +-1: the normal
    // equations of a cubic over raw volts lose digits to the powers' spread.
    const double lo = *distinct.begin(), hi = *distinct.rbegin();
    const double middle = (lo + hi) / 2, half = (hi - lo) / 2;
    const int n = degree + 1;
    double a[4][5] = {};
    for (const Point& p : points) {
        const double x = (p.volts - middle) / half;
        double powers[7] = {1};
        for (int i = 1; i < 7; ++i)
            powers[i] = powers[i - 1] * x;
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c)
                a[r][c] += powers[r + c];
            a[r][n] += powers[r] * p.value;
        }
    }
    // Gaussian elimination with partial pivoting.
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int r = col + 1; r < n; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col]))
                pivot = r;
        std::swap(a[col], a[pivot]);
        if (a[col][col] == 0.0) {
            error = "the points do not determine a fit";
            return std::nullopt;
        }
        for (int r = 0; r < n; ++r)
            if (r != col) {
                const double f = a[r][col] / a[col][col];
                for (int c = col; c <= n; ++c)
                    a[r][c] -= f * a[col][c];
            }
    }
    Fit fit;
    std::vector<double> c(n);
    for (int i = 0; i < n; ++i)
        c[i] = a[i][n] / a[i][i] / std::pow(half, i);  // back from x to volts - middle
    if (degree == 1) {
        fit.scale.kind = Scale::Kind::linear;
        fit.scale.gain = c[1];
        fit.scale.offset = c[0] - c[1] * middle;
    } else {
        fit.scale.kind = Scale::Kind::polynomial;
        fit.scale.coefficients = c;
        fit.scale.at_volts = middle;
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double r = std::fabs(value_of(fit.scale, points[i].volts) - points[i].value);
        if (!std::isfinite(r)) {
            error = "the fit does not give finite values";
            return std::nullopt;
        }
        if (r > fit.worst_residual || i == 0) {
            fit.worst_residual = r;
            fit.worst_point = i;
        }
    }
    return fit;
}

}  // namespace bench
