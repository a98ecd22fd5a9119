// The x87 control word, read and set as a host program would, for the tests
// that leave it as a host may and check that the library gives it back.
#pragma once

#include <cstdint>

namespace morvante::test {

inline std::uint16_t x87_control_word() {
    std::uint16_t word;
    __asm__ __volatile__("fnstcw %0" : "=m"(word));
    return word;
}

inline void set_x87_control_word(std::uint16_t word) {
    __asm__ __volatile__("fldcw %0" : : "m"(word));
}

}  // namespace morvante::test
