// The SCPI server: one listening socket, one thread per client, each with
// its own Instrument; limits on clients, idle time, line length and unsent
// answers, so that no client can hold the card, the memory or the others.
#pragma once

#include "instrument.h"
#include "sockets.h"

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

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
// within half a second.
void serve(Socket listener, const Shared& shared, const Limits& limits);

// Writes what the socket takes within `seconds`: a last line before a close,
// an HTTP answer.
void send_within(Socket s, const std::string& text, double seconds);

// Connections refused as a side is full, each told why (`said`): its socket
// is kept until the client closes it (or a second has passed), as a close
// with the client's first line unread would reset the connection and could
// drop the text that says why. At most 32: a flood closes the oldest first.
struct Refused {
    Socket socket;
    double until_s;
};
void refuse(std::vector<Refused>& refused, Socket s, const std::string& said);
// Reads and drops what the refused clients sent; closes those that have
// closed, or had their second (all of them, with `all`).
void let_go(std::vector<Refused>& refused, bool all);

// "ADDR:PORT", "[v6]:PORT": false with why where it is neither.
bool split_address(const std::string& text, std::string& host, int& port, std::string& why);

// One connection's conversation (`talk`, which gives why it ended), on the
// connection's own thread, SCPI's or HTTP's. Whatever throws in it (a
// parser, a command, a page's handler, memory run out) becomes its why and
// ends that connection alone, said in the log: a throw past this would end
// the process, every other client and a recording under way with it.
template <class Talk>
std::string held_to_its_connection(Talk&& talk) {
    try {
        return talk();
    } catch (const std::exception& e) {
        return std::string("the server failed on it: ") + e.what();
    } catch (...) {
        return "the server failed on it: an exception of no standard kind";
    }
}

// The longest line the log says, its line end apart: a path or a note in
// one can make it long.
constexpr std::size_t longest_said = 511;
// `line` as the log says it: as it is where it fits longest_said; else its
// first bytes, cut where a character ends, then "..." to say it was cut,
// longest_said bytes in all at most. The paths and notes in the log are
// UTF-8: a character cut in two (a lone 0xC3 of an 'é' in a folder's name)
// would make the line no text to a reader of the journal, and would not
// say that anything was cut.
std::string said_line(std::string_view line);

// The log's lines, on stderr, each whole (said_line).
void say(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace morvante::adcserve
