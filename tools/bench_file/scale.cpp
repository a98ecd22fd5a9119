/*
 * Turns a channel's volts into its value on a scale and writes a scale out as TOML or JSON text.
 * value_of picks the form by the scale's kind and hands tables to table_value. toml_of and json_of
 * write every number through exact, so the text reads back as the same doubles. Calibration's edit
 * relies on this: it compares toml_of of the scale it reads back with toml_of of the scale it
 * wrote.
 */
#include "bench_file/scale.h"

#include "common/text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bench {

namespace {

// The table's two points around `volts`, and the straight line through them.
double table_value(const Scale& s, double volts) {
    const auto& p = s.points;
    // Without extrapolate, volts outside the first and last point give NaN. With it, volts below
    // the first point use the first segment and volts above the last use the last one.
    if (!s.extrapolate && (volts < p.front().first || volts > p.back().first))
        return NAN;
    std::size_t i = 1;
    // Stops at the first point at or above the volts, capped at the last point. For points (0,0),
    // (1,10), (2,30) and 1.5 V, i becomes 2, and the value is 10 + 0.5 × 20 = 20.
    while (i + 1 < p.size() && volts > p[i].first)
        ++i;
    const auto [v0, u0] = p[i - 1];
    const auto [v1, u1] = p[i];
    return u0 + (volts - v0) * (u1 - u0) / (v1 - v0);
}

// The fewest significant digits (15 to 17) that read back as the very same
// double: "-0.2", not "-0.20000000000000001".
std::string exact(double x) {
    char text[32];
    // 17 significant digits always read back as the same double, so the loop ends at 17 at the
    // latest.
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, x);
        if (std::strtod(text, nullptr) == x)
            break;
    }
    std::string t = text;
    // 'n' covers "nan" and "inf", which must not gain ".0". For example, 2.0 prints as "2" and
    // becomes "2.0".
    if (t.find_first_of(".eEn") == std::string::npos)
        t += ".0";  // TOML reads "2" as an integer; a scale's numbers are floats
    return t;
}

std::string list(const std::vector<double>& xs) {
    std::string text = "[";
    for (std::size_t i = 0; i < xs.size(); ++i)
        text += (i ? ", " : "") + exact(xs[i]);
    return text + "]";
}

}  // namespace

double value_of(const Scale& s, double volts) {
    if (std::isnan(volts))
        return NAN;
    switch (s.kind) {
    case Scale::Kind::none: return volts;
    case Scale::Kind::linear: return s.gain * volts + s.offset;
    case Scale::Kind::map:
        // Not clamped: volts past either end continue the line. With volts [0, 5] and values [0,
        // 100], 2 V gives 40.
        return s.value_from + (volts - s.volts_from) * (s.value_to - s.value_from) / (s.volts_to - s.volts_from);
    case Scale::Kind::polynomial: {
        const double x = volts - s.at_volts;
        double sum = 0.0;
        // Horner's rule from the highest coefficient. With coefficients [1, 2], at_volts 0.5 and
        // 1.5 V, x is 1 and the value is 2 × 1 + 1 = 3.
        for (std::size_t i = s.coefficients.size(); i-- > 0;)
            sum = sum * x + s.coefficients[i];
        return sum;
    }
    case Scale::Kind::table: return table_value(s, volts);
    }
    return NAN;
}

std::string toml_of(const Scale& s) {
    switch (s.kind) {
    case Scale::Kind::none: return "{}";
    case Scale::Kind::linear: return "{ linear = { gain = " + exact(s.gain) + ", offset = " + exact(s.offset) + " } }";
    case Scale::Kind::map:
        return "{ map = { volts = " + list({s.volts_from, s.volts_to}) + ", values = " +
               list({s.value_from, s.value_to}) + " } }";
    case Scale::Kind::polynomial:
        return "{ polynomial = { coefficients = " + list(s.coefficients) + ", at_volts = " + exact(s.at_volts) +
               " } }";
    case Scale::Kind::table: {
        std::string text = "{ table = [";
        for (std::size_t i = 0; i < s.points.size(); ++i)
            text += (i ? ", " : "") + list({s.points[i].first, s.points[i].second});
        // The outside key is always written, so the default "nan" is stated explicitly.
        return text + "], outside = \"" + (s.extrapolate ? "extrapolate" : "nan") + "\" }";
    }
    }
    return "{}";
}

std::string json_of(const Scale& s) {
    switch (s.kind) {
    case Scale::Kind::none: return "{}";
    case Scale::Kind::linear: return "{\"linear\": {\"gain\": " + exact(s.gain) + ", \"offset\": " + exact(s.offset) + "}}";
    case Scale::Kind::map:
        return "{\"map\": {\"volts\": " + list({s.volts_from, s.volts_to}) + ", \"values\": " +
               list({s.value_from, s.value_to}) + "}}";
    case Scale::Kind::polynomial:
        return "{\"polynomial\": {\"coefficients\": " + list(s.coefficients) + ", \"at_volts\": " + exact(s.at_volts) +
               "}}";
    case Scale::Kind::table: {
        std::string text = "{\"table\": [";
        for (std::size_t i = 0; i < s.points.size(); ++i)
            text += (i ? ", " : "") + list({s.points[i].first, s.points[i].second});
        return text + "], \"outside\": \"" + (s.extrapolate ? "extrapolate" : "nan") + "\"}";
    }
    }
    return "{}";
}

std::string value_text(double value) { return morvante::text::nine_digits(value); }

}  // namespace bench
