// What adcread does differently on each system (host_posix.cpp,
// host_win32.cpp): tell a terminal from a file, hear Ctrl-C, run a thread
// beside the readings, and end at once. Loading the card library is
// tools/card_library's.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace morvante::adcread {

// Whether `stream` writes to a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// What asks a run to stop: Ctrl-C, and on POSIX systems SIGTERM (systemctl
// stop, docker stop, a shutdown) and SIGHUP (the terminal went away). Each
// adds 1 to `count`, from a signal handler or a thread of the system's; the
// first also says on stderr at once that the run stops after the reading
// under way, and is kept in `first`.
enum class Stop : int { none = 0, ctrl_c, sigterm, sighup };
void on_stop_request(std::atomic<int>& count, std::atomic<Stop>& first);

// The signal's name ("Ctrl-C", "SIGTERM", "SIGHUP"), and the exit status of a
// run it ended: 128 + the signal's number, as a shell reports it.
const char* stop_name(Stop stop);
int stop_status(Stop stop);

// ---- Where the readings go ---------------------------------------------------
// A recording file has one writer: a run takes the file for itself (an
// advisory lock on POSIX systems, a share mode that denies writing on
// Windows) and refuses one that another run holds. Devices and pipes are
// outputs as they are, neither held nor cut back.
struct OutputFile {
    std::intptr_t handle = -1;  // a descriptor, or a HANDLE
    bool regular = false;       // a regular file: held for the run, and cut back after a failed write
    long long size = 0;         // what it held when it was opened
};

enum class OpenFor {
    create,     // a new file; one that is there is taken only if it is empty
    overwrite,  // whatever is there is replaced, once the file is held
    append,     // written after what is there
};

enum class Opened { ok, held_by_another, holds_something, failed };

// Opens `path` for a run. `error` is the errno of a failure.
Opened open_output(const std::string& path, OpenFor mode, OutputFile& file, int& error);

// Standard output, as a file: regular where it is redirected to one.
OutputFile standard_output();

// Writes all of `text`; false with `error` where the system wrote less.
bool write_all(OutputFile& file, const std::string& text, int& error);

// Cuts a regular file back to `size` bytes, from its start.
void cut_back(OutputFile& file, long long size);

// Asks the system to put what was written to a regular file on the disk
// itself (fdatasync; FlushFileBuffers on Windows), so that a power cut
// cannot take it; false with `error` where the disk refused. Devices and
// pipes: nothing to do.
bool sync_output(OutputFile& file, int& error);

// The same for the folder that holds a new file, so that its name survives
// a power cut too (POSIX systems; Windows keeps names with the file).
void sync_folder(const std::string& folder);

// Replaces the file at `path` with `text` at once: written beside it, put on
// the disk, then renamed over it, so that a crash or a power cut leaves the
// old file or the new, never half of one (a calibrated bench file). The
// file keeps its permissions. False with `error` (errno) where it cannot.
bool replace_file(const std::string& path, const std::string& text, int& error);

// Closes the file (not standard output); false with `error` where that fails.
bool close_output(OutputFile& file, int& error);

// Runs `body` on a thread of its own, beside the readings: what must happen
// while a reading is held up inside the library happens there.
void start_thread(void (*body)());

// One lock around everything written to the output and the terminal, taken
// by the readings and by that thread alike.
void lock_output();
void unlock_output();

// Ends the process at once with `status`, without waiting for any thread.
[[noreturn]] void exit_now(int status);

}  // namespace morvante::adcread
