// The simulated card's bench, set without code: the simulator reads these
// variables once, when it is loaded (the library itself never reads any).
//
//   MORVANTE_SIM_CH0, MORVANTE_SIM_CH1   the inputs:
//       1.25                             a constant, in volts
//       sine|square|triangle:AMPLITUDE:HZ[:OFFSET]
//       either of these +noise:SIGMA     Gaussian noise, volts
//       replay:FILE.csv                  the channel's column of an adcread CSV file
//       dial:FILE                        the volts a file holds, read at every conversion
//   MORVANTE_SIM_CARD                    working | absent | stuck | status-zero | dies-after:N
//   MORVANTE_SIM_CONVERSION_US           the conversion time in microseconds
//   MORVANTE_SIM_TIME                    real | per-conversion (SignalTime)
//
// A value that is refused is reported in one line that names the variable,
// quotes the value and shows the accepted forms, and the card then does not
// answer at all: a bench that was asked for and cannot be set up never plays
// as another one.
#pragma once

#include "sim_card.h"
#include "input_signal.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace morvante::sim {

struct CardSetting {
    Behaviour behaviour = Behaviour::working;
    std::int64_t dies_after = SimCard::never;
};

// Each parser gives the value, or nothing and a reason in `why`.
std::optional<Signal> parse_signal(const std::string& text, int channel, std::string& why);
std::optional<CardSetting> parse_card(const std::string& text, std::string& why);
std::optional<std::int64_t> parse_conversion_us(const std::string& text, std::string& why);
std::optional<SignalTime> parse_signal_time(const std::string& text, std::string& why);

// Sets `card` from whichever variables are set; `getenv` looks one up
// (nullptr: not set). Each refused value gets one line on `complaints`, and
// leaves the card absent. False when any value was refused.
bool apply_environment(SimCard& card, const char* (*getenv)(const char*), std::FILE* complaints);

}  // namespace morvante::sim
