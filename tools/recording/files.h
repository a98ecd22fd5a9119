// Where adcread's readings go, on each system (files_posix.cpp,
// files_win32.cpp): a terminal told from a file, and the output file held,
// written whole, cut back and synced. Threads and stop requests are the
// tools' own (common/threads.h, common/stop.h); loading the card library is
// tools/card_library's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace morvante::recording {

// Whether `stream` writes to a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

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
    hold,       // held, what is there kept until the run cuts it back (cut_back): a file
                // replaced only once the file that goes with it is held too
    fresh,      // made here, where nothing at all is under the name: nothing that is
                // there is taken, a link is not followed (an empty file it leads to,
                // outside the folder, would take the recording), a pipe is not opened
                // (the open would wait for a reader); for a server's own files
};

// taken: `fresh`, and something is under the name.
enum class Opened { ok, held_by_another, holds_something, taken, failed };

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
// old file or the new, never half of one (a calibrated bench file). Where
// `path` is a symbolic link, the file it leads to is replaced and the link
// stays. The file keeps its owner, group and permissions (POSIX systems);
// one that cannot keep them is left as it was. Another user's file that
// this user may write (shared through its group) is written over where it
// is instead, which keeps them: a replacement would be this user's. A
// read-only file (no write permission, or Windows' read-only attribute) is
// refused, as is one this user may not write. False, with `why` (a sentence that names the file),
// where the file is left as it was.
bool replace_file(const std::string& path, const std::string& text, std::string& why);

// Whether replace_file would find the file at `path` one it may replace, in
// a folder it may write: false, with `why` as replace_file gives it, where
// it would not (asked before a calibration takes its points).
bool may_replace(const std::string& path, std::string& why);

// Closes the file (not standard output); false with `error` where that fails.
bool close_output(OutputFile& file, int& error);

}  // namespace morvante::recording
