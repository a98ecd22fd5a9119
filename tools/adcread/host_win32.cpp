// adcread on Windows.
#include "host.h"

#include <windows.h>

#include <io.h>

#include <cstring>

namespace adcread {

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

namespace {

std::atomic<int>* interrupts = nullptr;
const char* interrupt_message = "";

// Runs on a thread of the system's, once per Ctrl-C, Ctrl-Break or close.
BOOL WINAPI count_interrupt(DWORD) {
    // Only the first event of the run writes the message; later ones are only counted.
    if (interrupts->fetch_add(1) == 0) {
        DWORD written;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), interrupt_message, static_cast<DWORD>(std::strlen(interrupt_message)),
                  &written, nullptr);
    }
    // TRUE tells the system the event is handled, so Ctrl-C or Ctrl-Break does not end the process
    // and the run stops on its own.
    return TRUE;
}

CRITICAL_SECTION output_section;
// The comma expression runs the initialisation when statics are set up, before main can take the
// lock.
const bool output_section_made = (InitializeCriticalSection(&output_section), true);

DWORD WINAPI run_body(LPVOID body) {
    reinterpret_cast<void (*)()>(body)();
    return 0;
}

}  // namespace

void on_interrupt(std::atomic<int>& count, const char* first_message) {
    interrupts = &count;
    interrupt_message = first_message;
    SetConsoleCtrlHandler(count_interrupt, TRUE);
}

void start_thread(void (*body)()) {
    DWORD id;
    const HANDLE thread = CreateThread(nullptr, 0, run_body, reinterpret_cast<LPVOID>(body), 0, &id);
    // Closing the handle lets the thread run on unjoined; if CreateThread fails, body does not
    // run.
    if (thread)
        CloseHandle(thread);
}

void lock_output() { EnterCriticalSection(&output_section); }
void unlock_output() { LeaveCriticalSection(&output_section); }

void exit_now(int status) {
    // ExitProcess ends every thread of the process, including the one from start_thread.
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace adcread
