// Stop requests on Linux and other POSIX systems (stop.h).
#include "common/stop.h"

#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>

namespace morvante::host {

namespace {

struct Heard {
    int signal;
    Stop stop;
    const char* words;  // after the program's name, on the first request
};
const Heard heard[] = {
    {SIGINT, Stop::ctrl_c, ": stopping after this reading (Ctrl-C again to stop at once)\n"},
    {SIGTERM, Stop::sigterm, ": SIGTERM: stopping after this reading (a second signal stops at once)\n"},
    {SIGHUP, Stop::sighup, ": SIGHUP: stopping after this reading (a second signal stops at once)\n"},
};

StopRequests* requests = nullptr;
// The lines said on a first request, made before any handler can run: a
// handler may do no more than lock-free atomics and write(2).
std::string said[3];

extern "C" void count_request(int signal) {
    for (std::size_t i = 0; i < sizeof heard / sizeof heard[0]; ++i)
        if (heard[i].signal == signal && requests->count.fetch_add(1) == 0) {
            requests->first.store(heard[i].stop);
            if (!said[i].empty())
                (void)!write(STDERR_FILENO, said[i].data(), said[i].size());
        }
}

}  // namespace

void on_stop(StopRequests& asked, const char* program) {
    requests = &asked;
    for (std::size_t i = 0; i < sizeof heard / sizeof heard[0]; ++i)
        said[i] = program ? std::string("\n") + program + heard[i].words : std::string();
    struct sigaction action {};
    action.sa_handler = count_request;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const Heard& h : heard)
        sigaction(h.signal, &action, nullptr);
}

const char* stop_name(Stop stop) {
    switch (stop) {
    case Stop::ctrl_c: return "Ctrl-C";
    case Stop::sigterm: return "SIGTERM";
    case Stop::sighup: return "SIGHUP";
    case Stop::none: break;
    }
    return "";
}

int signal_number(Stop stop) {
    for (const Heard& h : heard)
        if (h.stop == stop)
            return h.signal;
    return 0;
}

int stop_status(Stop stop) { return stop == Stop::none ? 0 : 128 + signal_number(stop); }

void exit_now(int status) { _exit(status); }

}  // namespace morvante::host
