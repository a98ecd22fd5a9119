// A simulated converter card, as seen on the I/O port bus.
//
// It answers the same port reads and writes the real card does, so the
// library cannot tell it apart: writing 0xFF to a channel's data port (0x280
// or 0x282) starts a conversion of that channel's input, sampled at that
// moment, the channel's busy bit in the status port (0x284) stays set for the
// conversion time, and the data ports then give the 12-bit code split high
// byte / low nibble. Ports outside 0x280..0x284 float (read 0xFF).
//
// Inputs are signals (input_signal.h): constants, waveforms, noise, recordings.
// Signal time 0 is the first conversion the card starts after it is made or
// reset, so a host that loads the simulator, reads a long recording and waits
// before it probes still gets the recording's first row, and every waveform
// starts at its phase 0. From there it follows the card's clock, or, where the
// bench asks for it, counts conversions (SignalTime::per_conversion).
// Faults it can play: no card at all (the whole bus floats), a card whose
// conversions never finish, one whose status port always reads 0, and one
// that dies (stops answering) after a number of conversions.
//
// All members may be called from several threads at once. A lock that makes
// waiting threads block (lock.h) guards the card: the simulator must never be
// the cause of a time-out.
#pragma once

#include "lock.h"
#include "input_signal.h"

#include <cstdint>

namespace morvante::sim {

// What the card does: the words of MORVANTE_SIM_CARD, and the numbers of the
// stand-in driver's SimSetBehaviour (SIM_WORKING... in dlportio_standin.h).
enum class Behaviour : int {
    working = 0,      // converts and reports busy for the conversion time
    absent = 1,       // nothing on the bus: every read gives 0xFF
    stuck = 2,        // busy bits never clear once a conversion starts
    status_zero = 3,  // status port always reads 0; data ports as usual
};

// What signal time a conversion samples its input at.
enum class SignalTime : int {
    real,            // the card's clock, from the first conversion on
    per_conversion,  // conversion n (from 0, both channels and the probe alike)
                     // samples at n x the conversion time: the same values on
                     // every run, whenever the host's threads get to run
};

class SimCard {
public:
    // Microseconds from any fixed origin; must not go backwards.
    using Clock = std::int64_t (*)();

    // The card as the simulator models it: its ports here, its scale in
    // sim_card.cpp. They are written from the card's own description, not
    // taken from the library's src/card/registers.h, on purpose: the tests
    // hold the library to this model, and a fault in one is not copied into
    // the other.
    static constexpr std::uint32_t base_port = 0x280;
    static constexpr std::uint32_t status_port = 0x284;
    static constexpr std::int64_t default_conversion_us = 25;
    // The bench a card comes up with and resets to: two distinct readings,
    // so a host sees at once which channel it read.
    static constexpr double default_input_volts[2] = {1.25, -3.30};
    static constexpr std::int64_t never = -1;  // dies_after: the card never dies

    explicit SimCard(Clock clock = steady_clock_us);

    // The bus side.
    void write(std::uint32_t port, std::uint8_t value);
    std::uint8_t read(std::uint32_t port);

    // The bench side.
    void set_input(int channel, double volts);  // a constant signal
    void set_signal(int channel, const Signal& signal);
    void set_conversion_time_us(std::int64_t us);
    void set_behaviour(Behaviour behaviour);
    Behaviour behaviour() const;
    // After `conversions` more conversions have started, the card stops
    // answering, as if pulled from the bus (never: it does not die).
    void set_dies_after(std::int64_t conversions);
    void set_signal_time(SignalTime time);
    // Working, default inputs and conversion time, no result latched, real
    // signal time, restarting at the next conversion.
    void reset();

    // The code a conversion of `volts` yields: the inverse of the library's
    // scale, rounded to nearest, clamped to 0..4095.
    static int code_for(double volts);

    static std::int64_t steady_clock_us();

private:
    struct Channel {
        Signal signal;             // set from default_input_volts on construction
        int latched_code = 0;      // result of the last finished conversion
        int pending_code = 0;      // result of the conversion under way
        bool converting = false;
        std::int64_t done_at_us = 0;
    };

    void settle(Channel& ch, std::int64_t now_us);  // finish a due conversion
    double signal_seconds(std::int64_t now_us);      // for the conversion starting now
    double sample(const Channel& ch, double seconds);  // the input, with noise
    double gaussian();

    Clock clock_;
    mutable Lock lock_;
    Channel channels_[2];
    std::int64_t conversion_us_ = default_conversion_us;
    Behaviour behaviour_ = Behaviour::working;
    SignalTime signal_time_ = SignalTime::real;
    std::int64_t conversions_started_ = 0;  // since construction or reset
    std::int64_t origin_us_ = 0;            // signal time 0: the first conversion's start
    std::int64_t conversions_left_ = never;
    std::uint64_t noise_state_ = 0;
};

}  // namespace morvante::sim
