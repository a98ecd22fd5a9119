// Stop requests on Windows (stop.h): a console's control events.
#include "common/stop.h"

#include <windows.h>

#include <cstring>
#include <string>

namespace morvante::host {

namespace {

StopRequests* requests = nullptr;
std::string said;  // made before the handler can run

// Runs on a thread of the system's, once per event.
BOOL WINAPI count_request(DWORD event) {
    if (!requests)
        return FALSE;
    const bool ctrl_c = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (requests->count.fetch_add(1) == 0) {
        requests->first.store(ctrl_c ? Stop::ctrl_c : Stop::sigterm);
        DWORD written;
        if (!said.empty())
            WriteFile(GetStdHandle(STD_ERROR_HANDLE), said.data(), static_cast<DWORD>(said.size()), &written, nullptr);
    }
    // A console closed, a log-off or a shutdown ends the process once this
    // returns: a second for the run's summary, or the server's clients.
    if (!ctrl_c)
        Sleep(1000);
    return TRUE;
}

}  // namespace

void on_stop(StopRequests& asked, const char* program) {
    requests = &asked;
    said = program ? std::string("\n") + program + ": stopping after this reading (Ctrl-C again to stop at once)\n"
                   : std::string();
    SetConsoleCtrlHandler(count_request, TRUE);
}

// A console has no signals: every request reads as Ctrl-C, as a shell that
// ran the program would report it.
const char* stop_name(Stop stop) { return stop == Stop::none ? "" : "Ctrl-C"; }
int stop_status(Stop stop) { return stop == Stop::none ? 0 : 130; }
int signal_number(Stop stop) {
    switch (stop) {
    case Stop::ctrl_c: return 2;
    case Stop::sigterm: return 15;
    case Stop::sighup: return 1;
    case Stop::none: break;
    }
    return 0;
}

// Not through the C runtime's exit: a thread may hold its stdio lock.
void exit_now(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace morvante::host
