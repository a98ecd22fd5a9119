// Platform of the simulated-card library: a process on a machine whose port
// bus holds the simulated card. It lets the library run the port instructions
// itself (the natural model of a process that may), and both the instruction
// path and the driver path reach the same simulated bus, so either path's
// code runs.
#include "platform_sim.h"

#include "environment.h"
#include "platform/platform.h"
#include "platform/steady_ms.h"

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int MorvanteSimulatedCard(void) { return 1; }

namespace morvante::sim {

SimCard& bus_card() {
    static SimCard card;
    return card;
}

}  // namespace morvante::sim

namespace morvante::platform {

namespace {

SteadyMilliseconds ms_clock;

const char* environment(const char* name) { return std::getenv(name); }

// Loading the library loads the simulator: the card is made here, on first
// use, and takes its bench from the MORVANTE_SIM_* variables. Its signal time
// starts at its first conversion, not here.
void start() {
    ms_clock.start();
    sim::apply_environment(sim::bus_card(), environment, stderr);
}

// The simulated card lives on with the process: a host that loads the library
// again finds the card it left, as it would a real one.
void stop() {}

bool direct_io_allowed() { return true; }

std::uint8_t bus_read(std::uint32_t port) { return sim::bus_card().read(port); }
void bus_write(std::uint32_t port, std::uint8_t value) { sim::bus_card().write(port, value); }

std::uint8_t cpu_in(std::uint16_t port) { return bus_read(port); }
void cpu_out(std::uint16_t port, std::uint8_t value) { bus_write(port, value); }

std::int32_t elapsed_ms() { return ms_clock.elapsed(); }

}  // namespace

const Backend backend = {
    .name = "simulated bus",
    .start = start,
    .stop = stop,
    .direct_io_allowed = direct_io_allowed,
    .cpu_in = cpu_in,
    .cpu_out = cpu_out,
    .driver_read = bus_read,
    .driver_write = bus_write,
    .elapsed_ms = elapsed_ms,
};

}  // namespace morvante::platform
