// A channel's scale: what its volts mean in the unit of what it measures.
//
//   linear       value = gain x volts + offset
//   map          the volts range [v0, v1] onto the value range [u0, u1], a straight line through both ends
//   polynomial   value = c0 + c1 x + c2 x^2 + c3 x^3, x = volts - at_volts (up to degree 3); expanding
//                about the middle of the calibrated volts keeps the fit well conditioned
//   table        points (volts, value), volts strictly increasing, joined by straight lines; outside
//                the first and last point either the end lines go on ("extrapolate") or the value is
//                NaN while the volts stay ("nan", the default: a value the table does not cover is
//                not made up; that the volts are there and the value is not is the flag)
//
// A reading without volts (NaN) has no value in any unit. Every form is
// evaluated in double precision in the order written above (the Python
// package does the same sums in the same order, so both print the same
// digits).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Scale {
    enum class Kind { none, linear, map, polynomial, table };
    Kind kind = Kind::none;
    double gain = 1.0, offset = 0.0;                  // linear
    double volts_from = 0.0, volts_to = 1.0;          // map
    double value_from = 0.0, value_to = 1.0;
    std::vector<double> coefficients;                 // polynomial: c0 first, 1 to 4 of them
    double at_volts = 0.0;
    std::vector<std::pair<double, double>> points;    // table: (volts, value)
    bool extrapolate = false;                         // table: past its ends
};

// The value of `volts` on `scale`; NaN where there is none.
double value_of(const Scale& scale, double volts);

// The scale as a TOML inline table, "{ linear = { gain = 2, offset = -0.2 } }",
// numbers written so that they read back as the very same doubles. This is
// what a recording carries in its header, and what calibration writes.
std::string toml_of(const Scale& scale);

// The same as a JSON object, for a JSON lines recording's first line.
std::string json_of(const Scale& scale);

// A number as the recordings write a value: nine significant digits, "nan"
// where there is none (morvante::text::nine_digits, as every tool writes one).
std::string value_text(double value);

}  // namespace bench
