// Loading the card library at run time, as host programs do, in the order of
// lookup.h: each system's opening of the candidates and its words for what
// failed (load_posix.cpp, load_win32.cpp), and how the loaded library
// reaches the ports in this process.
#pragma once

#include "lookup.h"
#include "morvanteportio.h"

#include <limits>
#include <string>
#include <type_traits>

namespace morvante::card_library {

// The six functions, with the library's calling convention.
struct CardApi {
    int(MORVANTEPORTIO_CALL* Init)(void) = nullptr;
    int(MORVANTEPORTIO_CALL* OKCarte)(void) = nullptr;
    float(MORVANTEPORTIO_CALL* readad)(int) = nullptr;
    float(MORVANTEPORTIO_CALL* LitTension)(int, int) = nullptr;
    unsigned char(MORVANTEPORTIO_CALL* in_port)(int) = nullptr;
    void(MORVANTEPORTIO_CALL* out_port)(int, int) = nullptr;
};

// LitTension(channel, count) in volts, NaN where no conversion of it
// finished (the library's 1e10): the one place a tool turns the library's
// "no reading" into its own.
inline float read_volts(const CardApi& api, int channel, int count) {
    const float volts = api.LitTension(channel, count);
    return volts == MORVANTEPORTIO_NO_READING || volts != volts ? std::numeric_limits<float>::quiet_NaN() : volts;
}

// Looks the six functions up with `lookup(name)` (the symbol's address, or
// null); returns the names it did not find, comma-separated, "" when none.
template <class Lookup>
std::string resolve_card_api(CardApi& api, Lookup lookup) {
    std::string missing;
    auto one = [&](const char* name, auto& fn) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lookup(name));
        if (!fn)
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    };
    one("Init", api.Init);
    one("OKCarte", api.OKCarte);
    one("readad", api.readad);
    one("LitTension", api.LitTension);
    one("in_port", api.in_port);
    one("out_port", api.out_port);
    return missing;
}

struct CardLibrary {
    CardApi api;
    std::string path;        // the file that was loaded
    bool simulated = false;  // the simulated card answers, not a real one
    void* handle = nullptr;
};

// The situation of this process: `library` and `simulate` as its user asked
// (--library, --simulate), the variable, and where_this_program_is.
Situation this_process(const std::string& library, bool simulate);

// Each system's part of it: the system, the program's own folder, its
// installed tree and privileges, the stand-in's folder.
void where_this_program_is(Situation& situation);

// Loads the first candidate of `choice` that is there and resolves the six
// functions. False, with the reason (where it looked, what failed) in `why`,
// if it cannot. `choice` must not be refused.
bool load_card_library(const Choice& choice, bool simulate, CardLibrary& loaded, std::string& why);

// How the loaded library reaches the ports in this process, and why: one or
// more lines, for --check and for the message of a card that does not answer.
std::string describe_port_path(const CardLibrary& loaded);

}  // namespace morvante::card_library
