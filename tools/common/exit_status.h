// The exit statuses of both tools, as their manual pages list them.
#pragma once

namespace morvante::exit_status {

constexpr int done = 0;
// adcread: the output cannot be written; adcserve: it cannot serve (no port
// to listen on, no thread).
constexpr int failed = 1;
// The card library cannot be loaded, the card is held by another program, or
// it does not answer.
constexpr int no_card = 2;
constexpr int bad_argument = 64;  // EX_USAGE
// A run ended by a stop request: 128 + the signal's number (host::stop_status).

}  // namespace morvante::exit_status
