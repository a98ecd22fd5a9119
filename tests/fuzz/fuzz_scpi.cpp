// fuzz_scpi: any bytes as lines a network client sends to adcserve. Each
// line is read into commands that keep the grammar's promises (an error
// ends the list; every value a handler gets is what its slot takes: numbers
// finite and within their bounds, whole where they must be, a choice among
// its words, a channel list naming each channel once and only the card's),
// and a connection's instrument carries out those that answer at once, never
// queueing more errors than its queue holds. What an acquisition does over
// time is left to the tests; here the lines that would start or wait for one
// are only read.
#include "instrument.h"

#include "morvanteportio.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace morvante::adcserve;

[[noreturn]] void broken(const char* what, std::string_view line) {
    std::fprintf(stderr, "fuzz_scpi: %s, on the line: %.*s\n", what, static_cast<int>(line.size()), line.data());
    std::abort();
}

int MORVANTEPORTIO_CALL fake_init() { return 1; }
float MORVANTEPORTIO_CALL fake_readad(int) { return 0; }
float MORVANTEPORTIO_CALL fake_lit(int channel, int count) {
    return count > 500 ? MORVANTEPORTIO_NO_READING : channel ? -3.3f : 1.25f;
}
unsigned char MORVANTEPORTIO_CALL fake_in(int) { return 0; }
void MORVANTEPORTIO_CALL fake_out(int, int) {}
const morvante::card_library::CardApi fake_api{fake_init, fake_init, fake_readad, fake_lit, fake_in, fake_out};

Converter& card() {
    static Converter* owner = [] {
        auto* o = new Converter(fake_api);
        o->start();
        return o;
    }();
    return *owner;
}

// Whether `value` is what `slot` takes.
bool keeps_its_slot(const scpi::Slot& slot, const scpi::Value& value) {
    using Kind = scpi::Slot::Kind;
    if (!value.given)
        return slot.optional || slot.kind == Kind::none;
    switch (slot.kind) {
    case Kind::none: return false;
    case Kind::whole:
    case Kind::seconds:
        return (value.infinite && slot.infinity) ||
               (std::isfinite(value.number) && value.number >= slot.low && value.number <= slot.high &&
                (slot.kind == Kind::seconds || value.number == std::floor(value.number)) &&
                !(value.number == 0 && std::signbit(value.number))) ||
               (value.number == slot.def);
    case Kind::choice: return value.choice >= 0;
    case Kind::on_off: return value.choice == 0 || value.choice == 1;
    case Kind::channels: {
        const std::set<int> seen(value.channels.begin(), value.channels.end());
        return !value.channels.empty() && seen.size() == value.channels.size() && *seen.begin() >= 0 &&
               *seen.rbegin() < scpi::channels_on_card;
    }
    }
    return false;
}

// The commands that may wait for an acquisition, or start one.
bool waits(const scpi::Command& c) {
    for (const char* pattern : {"INITiate[:IMMediate]", "READ", "FETCh", "DATA:REMove", "*OPC", "*WAI"})
        if (std::string_view(c.pattern) == pattern)
            return true;
    return false;
}

// Checks the commands of `line`; whether all of them answer at once.
bool check(std::string_view line) {
    const std::vector<scpi::Parsed> commands = scpi::parse_line(line, Instrument::commands());
    bool at_once = true;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const scpi::Parsed& p = commands[i];
        if (p.error != scpi::error::none) {
            if (i + 1 != commands.size())
                broken("a command after an error", line);
            if (std::string(scpi::error_text(p.error)) == "Error")
                broken("an error without its standard text", line);
            if (p.why.size() > 200)
                broken("a message that quotes more than a bounded part of the line", line);
            continue;
        }
        const scpi::Slot* slots = p.call.query ? p.command->query_takes : p.command->set_takes;
        for (int k = 0; k < 2; ++k)
            if (!keeps_its_slot(slots[k], p.call.values[k]))
                broken("a value its slot does not take", line);
        at_once = at_once && !waits(*p.command);
    }
    return at_once;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::atomic<int> stop{0};
    static Shared shared = [] {
        Shared s;
        s.card = &card();
        s.version = "0.0.0";
        s.stop = &stop;
        return s;
    }();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Instrument instrument(shared);
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(from, end - from);
        from = end + 1;
        if (!check(line))
            continue;
        std::string out;
        instrument.execute(line, out);
        if (!out.empty() && out.back() != '\n')
            broken("an answer without its terminator", line);
        if (instrument.errors_queued() > error_queue_depth)
            broken("an error queue deeper than it may be", line);
    }
    return 0;
}
