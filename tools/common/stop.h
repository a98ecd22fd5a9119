// Hearing a stop, and ending at once, the same in both tools (stop_posix.cpp,
// stop_win32.cpp).
//
// What asks a program to stop: Ctrl-C, and on POSIX systems SIGTERM
// (systemctl stop, docker stop, a shutdown) and SIGHUP (the terminal went
// away); on Windows Ctrl-C and Ctrl-Break, and a console closed, a log-off or
// a shutdown, which ends the process a moment after: the handler holds it for
// a second, so that a run is summed up and a server closes its clients. A
// broken connection is never a stop.
#pragma once

#include <atomic>

namespace morvante::host {

enum class Stop : int { none = 0, ctrl_c, sigterm, sighup };

struct StopRequests {
    std::atomic<int> count{0};              // requests heard so far: a run stops at the first, ends at once at the second
    std::atomic<Stop> first{Stop::none};    // what asked first
};

// From now on, each request adds 1 to `requests.count`, from a signal
// handler or a thread of the system's; the first is kept in
// `requests.first` and, where `program` is given, said at once on stderr:
// "PROGRAM: stopping after this reading (Ctrl-C again to stop at once)".
void on_stop(StopRequests& requests, const char* program);

// The request's name ("Ctrl-C", "SIGTERM", "SIGHUP"; on Windows, where a
// console has no signals, "Ctrl-C" for every request) and the exit status of
// a run it ended: 128 + the signal's number, as a shell reports it.
const char* stop_name(Stop stop);
int stop_status(Stop stop);
// The POSIX signal's number (2, 15, 1), as a log says it.
int signal_number(Stop stop);

// Ends the process at once with `status`, whatever its threads are doing
// (one may be inside the card library, waiting out a conversion).
[[noreturn]] void exit_now(int status);

}  // namespace morvante::host
