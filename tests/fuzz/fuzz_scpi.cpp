// fuzz_scpi: any bytes as lines a network client sends to adcserve. Each
// line is read into commands that keep the grammar's promises (an error
// ends the list, numbers are finite, a channel list names each channel once
// and only the card's), and a connection's instrument carries out those that
// answer at once, never queueing more errors than its queue holds. What an
// acquisition does over time is left to the tests; here the lines that
// would start or wait for one are only read.
#include "session.h"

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

CardOwner& card() {
    static CardOwner* owner = [] {
        auto* o = new CardOwner(fake_api);
        o->start();
        return o;
    }();
    return *owner;
}

// Checks the commands of `line`; whether all of them answer at once.
bool check(std::string_view line) {
    const std::vector<scpi::Command> commands = scpi::parse_line(line);
    bool at_once = true;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const scpi::Command& c = commands[i];
        if (c.error != scpi::error::none) {
            if (i + 1 != commands.size())
                broken("a command after an error", line);
            if (std::string(scpi::error_text(c.error)) == "Error")
                broken("an error without its standard text", line);
            continue;
        }
        if (c.parameters.size() > 16)
            broken("more parameters than are ever read", line);
        for (const scpi::Parameter& p : c.parameters) {
            if (p.kind == scpi::Parameter::Kind::number &&
                (!std::isfinite(p.number) || (p.number == 0 && std::signbit(p.number))))
                broken("a number that is not finite, or -0", line);
            if (p.kind == scpi::Parameter::Kind::channels) {
                std::set<int> seen(p.channels.begin(), p.channels.end());
                if (p.channels.empty() || seen.size() != p.channels.size() || *seen.begin() < 0 ||
                    *seen.rbegin() >= scpi::channels_on_card)
                    broken("a channel list with a channel twice, or not the card's", line);
            }
        }
        switch (c.op) {
        case scpi::Op::initiate:
        case scpi::Op::read:
        case scpi::Op::fetch:
        case scpi::Op::remove:
        case scpi::Op::opc:
        case scpi::Op::wai: at_once = false; break;
        default: break;
        }
    }
    return at_once;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::atomic<int> stop{0};
    static Shared shared = [] {
        Shared s;
        s.card = &card();
        s.version = "0.0.0";
        s.stop = &stop;
        return s;
    }();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Session session(shared);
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
        session.execute(line, out);
        if (!out.empty() && out.back() != '\n')
            broken("an answer without its terminator", line);
        if (session.errors_queued() > error_queue_depth)
            broken("an error queue deeper than it may be", line);
    }
    return 0;
}
