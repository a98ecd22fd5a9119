// Fitting a scale to calibration points: least squares, in double precision.
#pragma once

#include "bench_file/scale.h"

#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Point {
    double volts;   // what the card read, averaged
    double value;   // the known input, in the channel's unit
};

struct Fit {
    Scale scale;                 // linear for degree 1, else polynomial about the points' middle volts
    double worst_residual = 0.0; // the largest |fitted - known| over the points, in the unit
    std::size_t worst_point = 0; // which point that is
};

// Fits a polynomial of `degree` (1 to 3) through `points`: needs at least
// degree + 1 points of different volts. Nothing, with `error`, otherwise.
std::optional<Fit> fit_scale(const std::vector<Point>& points, int degree, std::string& error);

}  // namespace bench
