// What adcread does differently on each system (host_posix.cpp,
// host_win32.cpp): tell a terminal from a file, hear Ctrl-C, run a thread
// beside the readings, and end at once. Loading the card library is
// tools/card_library's.
#pragma once

#include <atomic>
#include <cstdio>

namespace adcread {

// Whether `stream` writes to a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// Ctrl-C (and, on Windows, a console's close): each one adds 1 to `count`,
// from a signal handler or a thread of the system's; the first also writes
// `first_message` to stderr at once.
void on_interrupt(std::atomic<int>& count, const char* first_message);

// Runs `body` on a thread of its own, beside the readings: what must happen
// while a reading is held up inside the library happens there.
void start_thread(void (*body)());

// One lock around everything written to the output and the terminal, taken
// by the readings and by that thread alike.
void lock_output();
void unlock_output();

// Ends the process at once with `status`, without waiting for any thread.
[[noreturn]] void exit_now(int status);

}  // namespace adcread
