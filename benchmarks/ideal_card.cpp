/*
 * Stands in for the platform backend with a card that answers at once: writes are dropped, and
 * port reads come from two atomics that card_answers and card_code set. The driver path reads
 * through cpu_in, and elapsed_ms reads the real steady clock that start sets off.
 */
#include "ideal_card.h"

#include "platform/platform.h"
#include "platform/steady_ms.h"

#include <atomic>

namespace morvante::ideal_card {

namespace {

// 0x00 when the card answers; card_answers(false) stores 0x03 so that both low bits stay set.
std::atomic<std::uint8_t> status{0};
std::atomic<int> code{0x800};
platform::SteadyMilliseconds ms_clock;

void start() { ms_clock.start(); }
void stop() {}
bool direct_io_allowed() { return true; }

std::uint8_t cpu_in(std::uint16_t port) {
    const int c = code.load(std::memory_order_relaxed);
    switch (port) {
    case 0x284: return status.load(std::memory_order_relaxed);
    // Splits the code into its top eight and low four bits, so 0x123 reads 0x12 here and 0x30 on
    // the next case.
    case 0x280: case 0x282: return static_cast<std::uint8_t>(c >> 4);
    case 0x281: case 0x283: return static_cast<std::uint8_t>((c & 0xF) << 4);
    // Any other port reads 0xFF.
    default: return 0xFF;
    }
}
void cpu_out(std::uint16_t, std::uint8_t) {}
std::uint8_t driver_read(std::uint32_t port) { return cpu_in(static_cast<std::uint16_t>(port)); }
void driver_write(std::uint32_t, std::uint8_t) {}
std::int32_t elapsed_ms() { return ms_clock.elapsed(); }

}  // namespace

void card_answers(bool answers) { status = answers ? 0x00 : 0x03; }
void card_code(int c) { code = c; }

}  // namespace morvante::ideal_card

namespace morvante::platform {
const Backend backend = {
    .name = "ideal card (benchmarks)",
    .start = ideal_card::start,
    .stop = ideal_card::stop,
    .direct_io_allowed = ideal_card::direct_io_allowed,
    .cpu_in = ideal_card::cpu_in,
    .cpu_out = ideal_card::cpu_out,
    .driver_read = ideal_card::driver_read,
    .driver_write = ideal_card::driver_write,
    .elapsed_ms = ideal_card::elapsed_ms,
};
}  // namespace morvante::platform
