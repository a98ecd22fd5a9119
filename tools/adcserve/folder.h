// The recordings' folder, on each system (folder_posix.cpp,
// folder_win32.cpp): made where it is missing, its regular files listed,
// opened for reading and removed. A name that leads anywhere but to a
// regular file directly in the folder (a link, a subfolder, a device, a
// pipe) is not a recording: such entries are never listed, opened or removed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace morvante::adcserve::folder {

struct Entry {
    std::string name;
    long long bytes = 0;
    long long modified_s = 0;  // seconds since 1970, UTC
    // The same time to the nanosecond, as finely as the file system keeps it
    // (ext4: a few milliseconds; NTFS: 100 ns; FAT: 2 s): with `bytes`, what
    // says that a file is still the one its readings were counted in.
    long long modified_ns = 0;
};

// `folder` and the folders above it, made where missing: the folders above
// for this user alone (0700), the folder itself 0750 (it holds the lab's
// recordings: its owner writes them, the group may read them on the PC
// itself, other users may not; the umask may take more away). False, with
// why, where it cannot be made or is not a folder.
bool make(const std::string& folder, std::string& why);

// The regular files directly in `folder` (no links, subfolders, devices).
std::vector<Entry> regular_files(const std::string& folder);

// Every name directly in `folder`, whatever it leads to (a file, a link, a
// folder, a pipe, a device): the names a new recording must not take.
std::vector<std::string> names(const std::string& folder);

// `name`'s entry, where it is a regular file directly in `folder` and no
// link; false otherwise.
bool regular_file(const std::string& folder, const std::string& name, Entry& entry);

// `name`'s entry as the writes to it left it, asked of the file itself: on
// Windows the folder's own entry of a file still open (a part whose
// closing waits for its sync) lags behind, and takes the file's size and
// time of change only as it is closed. False where it is no regular file
// directly in `folder`.
bool written(const std::string& folder, const std::string& name, Entry& entry);

// Opens `name` in `folder` for reading, where it is a regular file and no
// link (checked on the file opened, where the system can); null otherwise.
std::FILE* open_regular(const std::string& folder, const std::string& name);

// Moves `f` on `bytes` from where it is, in steps a 32-bit long holds (the
// C library of Windows 95 has no 64-bit fseek); false where it cannot.
inline bool skip(std::FILE* f, long long bytes) {
    for (long long left = bytes; left > 0;) {
        const long step = static_cast<long>(left < (1 << 30) ? left : (1 << 30));
        if (std::fseek(f, step, SEEK_CUR) != 0)
            return false;
        left -= step;
    }
    return true;
}

// Puts `text` in `folder` as the file `name` in one step: written under a
// name of its own beside it, then renamed over it, so that a reader finds the
// old file or the new whole, never half of one (but on Windows 95, 98 and
// Me, whose rename does not replace: there the old file goes first). Not
// put on the disk (no sync): for files the server can do without, such as
// its counts of readings. False with why where the system refused.
bool replace(const std::string& folder, const std::string& name, const std::string& text, std::string& why);

// Removes `name` from `folder`; false with why where the system refused.
bool remove(const std::string& folder, const std::string& name, std::string& why);

// `name`'s path in `folder`.
std::string path_of(const std::string& folder, const std::string& name);

}  // namespace morvante::adcserve::folder
