/*
 * Turns the MORVANTE_SIM_* variables into settings of a SimCard. Each variable has a parser that
 * gives a value, or nothing and a reason in `why`. apply_environment looks each variable up
 * through the given lookup, parses it and applies what is accepted to the card. The signal parser
 * hands replay: values to read_trace, and cuts a +noise:SIGMA suffix off before it reads a
 * constant or a waveform. Any refusal is reported on the complaints stream and, once every
 * variable has been tried, leaves the card absent.
 */
#include "environment.h"
#include "replay.h"
#include "parse.h"

#include <cmath>
#include <vector>

namespace morvante::sim {

namespace {

// Matches the range quoted in conversion_forms; parse_conversion_us refuses anything above it.
constexpr std::int64_t longest_conversion_us = 60000000;  // a minute

const char* const signal_forms =
    "a constant in volts (1.25); sine|square|triangle:AMPLITUDE:HZ[:OFFSET]; "
    "either followed by +noise:SIGMA; replay:FILE.csv; dial:FILE";
const char* const card_forms = "working, absent, stuck, status-zero, dies-after:N";
const char* const conversion_forms = "a whole number of microseconds, 0 to 60000000";
const char* const time_forms = "real, per-conversion";

// "1e+06" and the like, for the reasons.
std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A number of volts the card can be given, or nothing.
std::optional<double> volts(std::string_view text) {
    // Negative values pass here, so callers that need 0 or more (an amplitude, a sigma) check the
    // sign themselves.
    const auto v = parse::finite_number(text);
    if (!v || std::fabs(*v) > Signal::largest_volts)
        return std::nullopt;
    return v;
}

// Reads a constant or a sine, square or triangle. On refusal `why` names the first field that is
// wrong, checked in the order amplitude, frequency, offset. Example: "sine:2:50" gives 2 V at 50
// Hz with offset 0, and "triangle:1:10:-0.5" adds an offset of -0.5 V.
std::optional<Signal> parse_waveform(std::string_view text, std::string& why) {
    // A text that is one whole number is a constant, so "1.25" never reaches the splitting below.
    if (const auto level = parse::finite_number(text)) {
        if (std::fabs(*level) > Signal::largest_volts) {
            why = "a constant must lie within +-" + number_text(Signal::largest_volts) + " V";
            return std::nullopt;
        }
        return Signal::constant(*level);
    }
    // split always yields at least one piece, so parts[0] exists even for an empty text, which is
    // then refused as not a signal.
    const std::vector<std::string_view> parts = parse::split(text, ':');
    Signal s;
    if (parts[0] == "sine")
        s.shape = Signal::Shape::sine;
    else if (parts[0] == "square")
        s.shape = Signal::Shape::square;
    else if (parts[0] == "triangle")
        s.shape = Signal::Shape::triangle;
    else {
        why = "not a signal";
        return std::nullopt;
    }
    if (parts.size() != 3 && parts.size() != 4) {
        why = std::string(parts[0]) + " takes AMPLITUDE:HZ and an optional OFFSET";
        return std::nullopt;
    }
    const auto amplitude = volts(parts[1]);
    const auto hz = parse::finite_number(parts[2]);
    const auto offset = parts.size() == 4 ? volts(parts[3]) : std::optional<double>(0.0);
    const std::string most = number_text(Signal::largest_volts);
    if (!amplitude || *amplitude < 0) {
        why = "AMPLITUDE must be a number of volts, 0 to " + most;
        return std::nullopt;
    }
    if (!hz || *hz <= 0 || *hz > Signal::highest_hz) {
        why = "HZ must be a number above 0, at most " + number_text(Signal::highest_hz);
        return std::nullopt;
    }
    if (!offset) {
        why = "OFFSET must be a number of volts within +-" + most;
        return std::nullopt;
    }
    s.amplitude = *amplitude;
    s.hz = *hz;
    s.offset = *offset;
    return s;
}

}  // namespace

// The replay: and dial: prefixes are tested before +noise:, so for them everything after the
// prefix, a "+noise:" included, is the file's name.
std::optional<Signal> parse_signal(const std::string& text, int channel, std::string& why) {
    constexpr std::string_view replay = "replay:";
    if (std::string_view(text).substr(0, replay.size()) == replay) {
        auto trace = read_trace(text.substr(replay.size()), channel, why);
        if (!trace)
            return std::nullopt;
        Signal s;
        s.shape = Signal::Shape::replay;
        // The trace is held through a shared pointer, so the copy that set_signal stores points at
        // the same recording.
        s.trace = std::make_shared<const Trace>(std::move(*trace));
        return s;
    }
    constexpr std::string_view dial = "dial:";
    if (std::string_view(text).substr(0, dial.size()) == dial) {
        Signal s;
        s.shape = Signal::Shape::dial;
        s.dial_path = text.substr(dial.size());
        // Only an empty name is refused; the file is not opened here but read at every conversion,
        // where an unreadable one gives NaN.
        if (s.dial_path.empty()) {
            why = "dial: takes the FILE that holds the volts";
            return std::nullopt;
        }
        return s;
    }
    constexpr std::string_view noise = "+noise:";
    // With no "+noise:", at is npos and substr(0, npos) is the whole text; the waveform's result,
    // refused or not, is then returned as it stands.
    const std::size_t at = text.find(noise);
    auto s = parse_waveform(std::string_view(text).substr(0, at), why);
    if (!s || at == std::string::npos)
        return s;
    // Example: "1.25+noise:0.01" is the constant 1.25 V with a sigma of 0.01 V; a second "+noise:"
    // would fall into the sigma text and be refused.
    const auto sigma = volts(std::string_view(text).substr(at + noise.size()));
    if (!sigma || *sigma < 0) {
        why = "SIGMA must be a number of volts, 0 to " + number_text(Signal::largest_volts);
        return std::nullopt;
    }
    s->noise_sigma = *sigma;
    return s;
}

std::optional<CardSetting> parse_card(const std::string& text, std::string& why) {
    CardSetting card;
    constexpr std::string_view dies = "dies-after:";
    if (text == "working")
        return card;
    if (text == "absent")
        card.behaviour = Behaviour::absent;
    else if (text == "stuck")
        card.behaviour = Behaviour::stuck;
    else if (text == "status-zero")
        card.behaviour = Behaviour::status_zero;
    else if (std::string_view(text).substr(0, dies.size()) == dies) {
        // whole_number takes digits only, so a sign or more than 18 digits is refused. With N = 0
        // the first start byte makes the card absent.
        const auto n = parse::whole_number(std::string_view(text).substr(dies.size()));
        if (!n) {
            why = "N must be a whole number of conversions";
            return std::nullopt;
        }
        card.dies_after = *n;
    } else {
        why = "not a card behaviour";
        return std::nullopt;
    }
    return card;
}

std::optional<std::int64_t> parse_conversion_us(const std::string& text, std::string& why) {
    const auto us = parse::whole_number(text);
    if (!us || *us > longest_conversion_us) {
        why = "not a conversion time";
        return std::nullopt;
    }
    return us;
}

std::optional<SignalTime> parse_signal_time(const std::string& text, std::string& why) {
    if (text == "real")
        return SignalTime::real;
    if (text == "per-conversion")
        return SignalTime::per_conversion;
    why = "not a signal time";
    return std::nullopt;
}

// The lookup is a parameter, so the caller decides where values come from; a variable it reports
// as unset leaves that part of the card as it was.
bool apply_environment(SimCard& card, const char* (*getenv)(const char*), std::FILE* complaints) {
    bool all_taken = true;
    // Takes the variable's value if it is set and `parse` accepts it;
    // otherwise says in one line what is wrong with it.
    auto take = [&](const char* variable, const char* forms, auto parse, auto apply) {
        const char* value = getenv(variable);
        if (!value)
            return;
        std::string why;
        if (const auto parsed = parse(std::string(value), why)) {
            apply(*parsed);
            return;
        }
        // A refused value is not applied; the card keeps its earlier setting until the end of this
        // function, where it is made absent.
        all_taken = false;
        if (complaints)
            std::fprintf(complaints,
                         "%s='%s': %s. Accepted: %s. The simulated card does not answer until this is mended.\n",
                         variable, value, why.c_str(), forms);
    };
    for (int channel = 0; channel < 2; ++channel)
        take(channel == 0 ? "MORVANTE_SIM_CH0" : "MORVANTE_SIM_CH1", signal_forms,
             [channel](const std::string& text, std::string& why) { return parse_signal(text, channel, why); },
             [&](const Signal& signal) { card.set_signal(channel, signal); });
    // Both fields are applied, so "stuck" also resets an earlier dies-after budget to never.
    take("MORVANTE_SIM_CARD", card_forms, parse_card, [&](const CardSetting& setting) {
        card.set_behaviour(setting.behaviour);
        card.set_dies_after(setting.dies_after);
    });
    take("MORVANTE_SIM_CONVERSION_US", conversion_forms, parse_conversion_us,
         [&](std::int64_t us) { card.set_conversion_time_us(us); });
    take("MORVANTE_SIM_TIME", time_forms, parse_signal_time, [&](SignalTime time) { card.set_signal_time(time); });
    // A bench that was asked for and could not be set up must not play
    // another: an unattended recording would hold the default bench's
    // constants and say nothing. The card stays silent instead, so that
    // Init answers 0 and the host stops.
    if (!all_taken)
        card.set_behaviour(Behaviour::absent);
    return all_taken;
}

}  // namespace morvante::sim
