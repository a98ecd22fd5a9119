// Rounding points for the x87 FPU.
//
// The 32-bit DLL targets processors without SSE2, so its float and double
// arithmetic runs on the x87, whose registers hold 64-bit mantissas. Without
// a store to memory a "double" product or a "float" sum keeps those extra bits,
// and the results differ from IEEE double/single arithmetic: 100 ms * 0.001
// would come out below 0.1, and a float running sum would not be rounded after
// every addition. A volatile store forces the rounding to the declared type at
// exactly the point where the arithmetic is defined to round. On SSE targets
// these are a plain move.
#pragma once

#include <cstdint>

namespace morvante::card {

// The floating-point control state belongs to the host, and hosts change it:
// Direct3D 9 sets 24-bit mantissas in the x87 control word on the thread that
// creates its device, language runtimes set their own precision, rounding
// direction and exception masks, and fesetround() or _controlfp() set the
// rounding of the x87 and of SSE alike. The scale and the mean are defined in
// IEEE double arithmetic rounded to nearest; rounded another way, most volts
// come out a step off. So the arithmetic that defines a result runs under
// IEEE double's own settings (on the x87: 53-bit mantissa, round to nearest,
// every exception masked; on SSE: round to nearest, every exception masked,
// denormals kept), and the host's state goes back as it was, as the clock
// does with its own x87 word.
class IeeeDoubleArithmetic {
public:
#if defined(__i386__) && !defined(__SSE2_MATH__)  // the 32-bit DLL's x87 code
    IeeeDoubleArithmetic() {
        __asm__ __volatile__("fnstcw %0" : "=m"(host_) : : "memory");
        if (host_ != ieee_double)
            __asm__ __volatile__("fldcw %0" : : "m"(ieee_double) : "memory");
    }
    ~IeeeDoubleArithmetic() {
        if (host_ != ieee_double)
            __asm__ __volatile__("fldcw %0" : : "m"(host_) : "memory");
    }

private:
    static constexpr std::uint16_t ieee_double = 0x027F;
    std::uint16_t host_ = 0;
#elif defined(__x86_64__) || defined(__SSE2_MATH__)  // SSE arithmetic
    // Loading MXCSR costs more than the arithmetic, so it is loaded only where
    // the host's differs (its low six bits are exception flags, not settings).
    IeeeDoubleArithmetic() {
        __asm__ __volatile__("stmxcsr %0" : "=m"(host_) : : "memory");
        if ((host_ & ~flags) != ieee_double)
            __asm__ __volatile__("ldmxcsr %0" : : "m"(ieee_double) : "memory");
    }
    ~IeeeDoubleArithmetic() {
        if ((host_ & ~flags) != ieee_double)
            __asm__ __volatile__("ldmxcsr %0" : : "m"(host_) : "memory");
    }

private:
    static constexpr std::uint32_t ieee_double = 0x1F80, flags = 0x3F;
    std::uint32_t host_ = 0;
#else
    IeeeDoubleArithmetic() {}
#endif

public:
    // An operand, read only once the state is set: without this the compiler
    // may start the arithmetic on a value already in hand before it.
    template <class T>
    static T operand(T value) {
        __asm__ __volatile__("" : "+m"(value));
        return value;
    }

    IeeeDoubleArithmetic(const IeeeDoubleArithmetic&) = delete;
    IeeeDoubleArithmetic& operator=(const IeeeDoubleArithmetic&) = delete;
};

inline double rounded_to_double(double x) {
    volatile double stored = x;
    return stored;
}

inline float rounded_to_float(double x) {
    volatile float stored = static_cast<float>(x);
    return stored;
}

}  // namespace morvante::card
