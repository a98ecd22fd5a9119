// The SCPI server: one listening socket, one thread per client, each with
// its own Instrument; limits on clients, idle time, line length and unsent
// answers, so that no client can hold the card, the memory or the others.
#pragma once

#include "instrument.h"
#include "log.h"  // say(), which the parts that include this header use
#include "sockets.h"

#include <cstddef>
#include <string>

namespace morvante::adcserve {

struct Limits {
    int max_clients = 8;
    double idle_timeout_s = 300;
};

// The longest line a client may send: a channel list of thousands of
// entries fits; 10 MB without a newline does not.
constexpr std::size_t longest_line = 1 << 20;
// (Unsent answers: most_unsent, instrument.h.)

// Serves clients on `listener` until `*shared.stop`, then closes them all
// within half a second, on the way in every port shares (connections.h).
void serve(Socket listener, const Shared& shared, const Limits& limits);

// "ADDR:PORT", "[v6]:PORT": false with why where it is neither.
bool split_address(const std::string& text, std::string& host, int& port, std::string& why);

}  // namespace morvante::adcserve
