// What the simulated card's inputs see: a constant, a periodic waveform, or a
// recording played back, each with optional Gaussian noise (added by the card
// when it samples, so that every conversion draws afresh).
// (Not named signal.h: the simulator's folder is on the include path, where
// that name would stand in for the C library's <signal.h> in system headers.)
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace morvante::sim {

// A recording of one channel: sample times in seconds from its first sample,
// and the volts at each (NaN where the recording had no reading). It plays in
// a loop of `period` seconds, each time giving the sample nearest to it.
struct Trace {
    std::vector<double> seconds;
    std::vector<double> volts;
    double period = 0.0;  // last sample + one mean interval; 0 holds the first sample
};

struct Signal {
    enum class Shape { constant, sine, square, triangle, replay, dial };

    // The largest volts (a constant, an amplitude, an offset, a noise sigma)
    // and the highest frequency a signal may have. Anything past the card's
    // +-5.12 V converts to code 0 or 4095, so these are far beyond any bench;
    // they keep offset + amplitude, and 4 x amplitude for a triangle, finite
    // (an overflow would end in a NaN: a conversion that never finishes), and
    // HZ x seconds finite and on its phase through years of signal time.
    static constexpr double largest_volts = 1e6;
    static constexpr double highest_hz = 1e6;

    Shape shape = Shape::constant;
    double amplitude = 0.0;  // volts, peak
    double hz = 0.0;
    double offset = 0.0;     // volts; a constant signal is its offset
    double noise_sigma = 0.0;  // volts, standard deviation
    std::shared_ptr<const Trace> trace;  // replay only
    // dial only: a file that holds the input's volts as one number, read at
    // every conversion, as a knob on the bench that a person or a test turns
    // between readings (a calibration's known inputs). Unreadable, or not a
    // number of volts: NaN, a conversion that never finishes.
    std::string dial_path;

    static Signal constant(double volts);

    // The input at `seconds` of signal time (sim_card.h), before noise.
    // NaN where a replayed recording had no reading: the card does not answer.
    double at(double seconds) const;
};

}  // namespace morvante::sim
