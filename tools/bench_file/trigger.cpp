/*
 * Turns a --trigger text into a TriggerSpec, then watches one channel's readings for where it
 * fires. parse_trigger splits the text at its first '<', '>' or ':' into a channel name, a kind
 * and a level, and puts what failed in `error`. A TriggerWatch keeps only whether it is armed
 * between calls to next(), which takes readings in order; trigger_words phrases a spec for
 * summaries.
 */
#include "bench_file/trigger.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace bench {

namespace {

// A finite number that takes the whole text, with a point whatever the locale.
std::optional<double> number(std::string text) {
    // from_chars takes no leading '+', so it is dropped here; "+" alone leaves an empty text,
    // which is refused.
    if (!text.empty() && text.front() == '+')
        text.erase(0, 1);
    double x = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), x);
    // from_chars accepts "inf" and "nan"; isfinite turns them away.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(x))
        return std::nullopt;
    return x;
}

}  // namespace

std::optional<TriggerSpec> parse_trigger(const std::string& text, const Bench& bench, std::string& error) {
    const char* const forms = "NAME>LEVEL, NAME<LEVEL, NAME:rising:LEVEL or NAME:falling:LEVEL";
    TriggerSpec spec;
    spec.text = text;
    std::string name, level;
    // The first of these decides the form, so in "a:rising:200" the name is "a".
    const std::size_t op = text.find_first_of("<>:");
    if (op == std::string::npos) {
        error = "--trigger '" + text + "' is none of " + forms;
        return std::nullopt;
    }
    name = text.substr(0, op);
    if (text[op] == ':') {
        const std::size_t second = text.find(':', op + 1);
        // Without a second colon the edge is "", which is refused below.
        const std::string edge = second == std::string::npos ? "" : text.substr(op + 1, second - op - 1);
        if (edge != "rising" && edge != "falling") {
            error = "--trigger '" + text + "': the edge is rising or falling (" + forms + ")";
            return std::nullopt;
        }
        spec.kind = edge == "rising" ? TriggerSpec::Kind::rising : TriggerSpec::Kind::falling;
        level = text.substr(second + 1);
    } else {
        spec.kind = text[op] == '>' ? TriggerSpec::Kind::above : TriggerSpec::Kind::below;
        level = text.substr(op + 1);
    }
    spec.channel = channel_named(bench, name);
    if (spec.channel < 0) {
        // The hint quotes channels 0 and 1 by name.
        error = "--trigger '" + text + "': no channel is called '" + name + "' (" + bench.channels[0].name + ", " +
                bench.channels[1].name + ", ch0 or ch1)";
        return std::nullopt;
    }
    const std::optional<double> x = number(level);
    if (!x) {
        error = "--trigger '" + text + "': the level '" + level + "' is not a number";
        return std::nullopt;
    }
    spec.level = *x;
    return spec;
}

// A level trigger may fire on its first reading; an edge waits to be armed by a reading on the far
// side, so rising at 200 ignores a first reading of 210.
TriggerWatch::TriggerWatch(const TriggerSpec& spec)
    : spec_(spec), armed_(spec.kind == TriggerSpec::Kind::above || spec.kind == TriggerSpec::Kind::below) {}

bool TriggerWatch::next(double v, bool may_fire) {
    if (std::isnan(v))
        return false;
    const double level = spec_.level, h = spec_.hysteresis;
    bool fired = false;
    switch (spec_.kind) {
    case TriggerSpec::Kind::above:
    case TriggerSpec::Kind::rising:
        // With level 200 and no hysteresis, 190 arms a rising trigger and 200 then fires it; above
        // needs more than 200.
        fired = armed_ && may_fire && (spec_.kind == TriggerSpec::Kind::above ? v > level : v >= level);
        // With h 0.1 and above 1.5, once fired, 1.45 does not arm it again but 1.35 does.
        if (v < level - h || (h == 0.0 && spec_.kind == TriggerSpec::Kind::above && v <= level))
            armed_ = true;
        break;
    case TriggerSpec::Kind::below:
    case TriggerSpec::Kind::falling:
        fired = armed_ && may_fire && (spec_.kind == TriggerSpec::Kind::below ? v < level : v <= level);
        if (v > level + h || (h == 0.0 && spec_.kind == TriggerSpec::Kind::below && v >= level))
            armed_ = true;
        break;
    }
    // An edge that passes while the trigger is held back is spent: the next
    // reading beyond the level did not cross it.
    const bool edge = spec_.kind == TriggerSpec::Kind::rising || spec_.kind == TriggerSpec::Kind::falling;
    const bool beyond = spec_.kind == TriggerSpec::Kind::rising ? v >= level : v <= level;
    // Firing always disarms until the signal comes back past the level.
    if (fired || (edge && !may_fire && beyond))
        armed_ = false;
    return fired;
}

std::string trigger_words(const TriggerSpec& spec, const Bench& bench) {
    const Channel& ch = bench.channels[spec.channel];
    char level[40];
    // %g writes 1.5 as "1.5"; 40 bytes leave room for a short unit.
    std::snprintf(level, sizeof level, "%g %s", spec.level, ch.scaled() ? ch.unit.c_str() : "V");
    const char* how = spec.kind == TriggerSpec::Kind::above     ? " went above "
                      : spec.kind == TriggerSpec::Kind::below   ? " went below "
                      : spec.kind == TriggerSpec::Kind::rising  ? " rose through "
                                                                : " fell through ";
    return ch.name + how + level;
}

}  // namespace bench
