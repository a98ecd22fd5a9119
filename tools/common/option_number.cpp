#include "option_number.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace morvante::options {

bool read_number(std::string_view text, const NumberBounds& bounds, double& value) {
    const char* allowed = bounds.whole ? "0123456789" : "0123456789.eE+-";
    if (text.empty() || text.find_first_not_of(allowed) != std::string_view::npos)
        return false;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || !std::isfinite(value))
        return false;
    if (bounds.zero && value == 0)
        return true;
    // A rate is held to the interval's bounds by its interval: 100000 a
    // second is 1e-05 s exactly, where 1 / 1e-05 is 99999.99999999999.
    if (bounds.by_interval)
        return value > 0 && 1 / value >= 1 / bounds.high && 1 / value <= 1 / bounds.low;
    return value >= bounds.low && value <= bounds.high;
}

}  // namespace morvante::options
