// How the library says "no reading": the public header's
// MORVANTEPORTIO_NO_READING, the one place its value is written.
#pragma once

#include "morvanteportio.h"

namespace morvante::card {

// 1e10 is exact in single precision (bits 0x501502F9) and far outside the
// card's +-5.12 V, so hosts can test for it with plain equality.
constexpr float NO_READING = MORVANTEPORTIO_NO_READING;

// A result counts as no reading when it equals 1e10 or is not a number.
inline bool is_no_reading(float volts) {
    const double v = volts;
    return v != v || v == static_cast<double>(NO_READING);
}

}  // namespace morvante::card
