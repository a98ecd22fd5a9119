// One card, one owner. The card has one start register per channel and one
// status port: two programs converting at once spoil each other's readings,
// with no error anywhere. So the programs of this project that drive the real
// card (adcread, and the Python package, in its own _lock.py) hold it for
// themselves, machine-wide, before their first port access, and a second one
// is refused. The library itself takes no lock, as host programs expect: the
// hold is the tools' courtesy to each other.
//
// The hold is a name the system keeps for the process and drops when it ends,
// however it ends:
//   Linux    an abstract UNIX socket bound to "morvanteportio/card/0x280"
//            (per network namespace: a container with its own sees its own),
//            and beside it one whose name carries the owner's process ID and
//            program, for the refusal to name it (/proc/net/unix lists both);
//   Windows  a named mutex (Global\ on the NT family, machine-wide), and a
//            named shared-memory block that holds the owner's process ID and
//            program.
// The simulated card needs none: each process has its own.
#pragma once

#include <string>

namespace morvante::card_library {

// The names, shared with the Python package (a test holds them together).
constexpr const char* card_hold_name = "morvanteportio/card/0x280";
constexpr const char* card_owner_prefix = "morvanteportio/card/0x280/owner/";  // then PID/PROGRAM

// The program that holds the card.
struct Holder {
    long pid = 0;          // 0: not known
    std::string program;   // "": not known
};

enum class Hold {
    ours,        // this process holds the card until it ends
    another,     // another process holds it: `holder` says which, where the system tells
    not_taken,   // the system offers no such name (a sandbox): the card is not held
};

// Takes the card for this process, which keeps it until it ends. Taking it
// again in the same process gives `ours` at once.
Hold hold_the_card(Holder& holder);

// Whether another process holds the card now, without taking it (a program
// that drives the card with --share asks, to say so); `holder` says which,
// where the system tells. False where this process holds it.
bool held_by_another(Holder& holder);

// "adcread (process 1234)", or "another program" where it is not known.
inline std::string holder_words(const Holder& owner) {
    if (owner.pid <= 0)
        return "another program";
    return (owner.program.empty() ? std::string("a program") : owner.program) + " (process " +
           std::to_string(owner.pid) + ")";
}

}  // namespace morvante::card_library
