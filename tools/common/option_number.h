// How the tools (adcread, adcserve) read a number an option is given, one
// rule for every such option of both: decimal digits, a point and an
// exponent (a whole number: digits alone), the whole text and nothing else,
// finite, and within its bounds. Anything else (nan, inf, 0x10, 1e400, 1,5,
// a second word) is refused, never clamped or read in part: a NaN interval
// would compare false with every bound and have a loop read back to back.
// The bounds are the facts' (common/facts.txt) where the facts hold them;
// each tool words its refusal.
#pragma once

#include <string_view>

namespace morvante::options {

struct NumberBounds {
    double low = 0, high = 0;
    bool whole = false;        // digits alone: a count
    bool zero = false;         // 0 taken too, below the bounds (off)
    bool by_interval = false;  // a rate, held to its interval's bounds: 1/high to 1/low seconds
};

// Whether `text` is a number within `bounds`, read as above; its `value`
// where it is.
bool read_number(std::string_view text, const NumberBounds& bounds, double& value);

}  // namespace morvante::options
