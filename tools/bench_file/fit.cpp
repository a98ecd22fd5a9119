#include "bench_file/fit.h"

#include "common/facts.h"

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

// The least squares' normal equations of a polynomial of degree n - 1 in x,
// x being the volts less `middle` over `half`: rows of n coefficients and
// the right-hand side.
using Equations = double[4][5];

void normal_equations(const std::vector<Point>& points, int n, double middle, double half, Equations& a) {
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
}

// Gaussian elimination with partial pivoting, in place: false where the
// equations have no one solution.
bool solve(Equations& a, int n) {
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int r = col + 1; r < n; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col]))
                pivot = r;
        std::swap(a[col], a[pivot]);
        if (a[col][col] == 0.0)
            return false;
        for (int r = 0; r < n; ++r)
            if (r != col) {
                const double f = a[r][col] / a[col][col];
                for (int c = col; c <= n; ++c)
                    a[r][c] -= f * a[col][c];
            }
    }
    return true;
}

// The scale of the solved equations, back from x to the volts.
Scale scale_of(const Equations& a, int degree, double middle, double half) {
    const int n = degree + 1;
    std::vector<double> c(n);
    for (int i = 0; i < n; ++i)
        c[i] = a[i][n] / a[i][i] / std::pow(half, i);  // back from x to volts - middle
    Scale scale;
    if (degree == 1) {
        scale.kind = Scale::Kind::linear;
        scale.gain = c[1];
        scale.offset = c[0] - c[1] * middle;
    } else {
        scale.kind = Scale::Kind::polynomial;
        scale.coefficients = c;
        scale.at_volts = middle;
    }
    return scale;
}

// Whether the solved equations give one value whatever the volts: the
// known values all alike, or the terms in x (about +-1 over the points)
// nothing beside the values but rounding.
bool flat(const Equations& a, int n, const std::vector<Point>& points) {
    double largest = 0.0;
    bool alike = true;
    for (const Point& p : points) {
        largest = std::max(largest, std::fabs(p.value));
        alike = alike && p.value == points.front().value;
    }
    if (alike)
        return true;
    for (int i = 1; i < n; ++i)
        if (std::fabs(a[i][n] / a[i][i]) > 1e-12 * largest)
            return false;
    return true;
}

// The fit's worst residual and its point; false where a residual is not finite.
bool find_worst(Fit& fit, const std::vector<Point>& points) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double r = std::fabs(value_of(fit.scale, points[i].volts) - points[i].value);
        if (!std::isfinite(r))
            return false;
        if (r > fit.worst_residual || i == 0) {
            fit.worst_residual = r;
            fit.worst_point = i;
        }
    }
    return true;
}

// How many of the points read volts apart from the others. Half a code
// (1.25 mV) apart, not merely unequal: a mean of 1000 conversions drifts by
// up to about 0.06 mV with the single-precision running sum, so one
// conversion that timed out (on a busy machine) makes the same input read
// another float, and a fit through two such points would be a gain of
// millions. Points closer than half a code are one input, as the card sees it.
std::size_t different_volts(const std::vector<Point>& points) {
    std::vector<double> volts;
    for (const Point& p : points)
        volts.push_back(p.volts);
    std::sort(volts.begin(), volts.end());
    std::size_t different = 0;
    double last = 0.0;
    for (double v : volts)
        if (different == 0 || v - last >= morvante::facts::volts_per_code / 2) {
            ++different;
            last = v;
        }
    return different;
}

}  // namespace

std::optional<Fit> fit_scale(const std::vector<Point>& points, int degree, std::string& error) {
    if (degree < 1 || degree > 3) {
        error = "the degree is 1, 2 or 3";
        return std::nullopt;
    }
    const std::size_t different = different_volts(points);
    if (different < static_cast<std::size_t>(degree) + 1) {
        error = "a fit of degree " + std::to_string(degree) + " needs " + std::to_string(degree + 1) +
                " points that read different volts (half a code, 1.25 mV, apart); there are " +
                std::to_string(different);
        return std::nullopt;
    }
    // About the middle of the volts, with x scaled to about +-1: the normal
    // equations of a cubic over raw volts lose digits to the powers' spread.
    const auto [least, most] = std::minmax_element(points.begin(), points.end(),
                                                   [](const Point& a, const Point& b) { return a.volts < b.volts; });
    const double lo = least->volts, hi = most->volts;
    const double middle = (lo + hi) / 2, half = (hi - lo) / 2;
    Equations a = {};
    normal_equations(points, degree + 1, middle, half, a);
    if (!solve(a, degree + 1)) {
        error = "the points do not determine a fit";
        return std::nullopt;
    }
    if (flat(a, degree + 1, points)) {
        error = morvante::facts::flat_fit_text;
        return std::nullopt;
    }
    Fit fit;
    fit.scale = scale_of(a, degree, middle, half);
    if (!find_worst(fit, points)) {
        error = "the fit does not give finite values";
        return std::nullopt;
    }
    return fit;
}

}  // namespace bench
