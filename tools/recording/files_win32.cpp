// adcread's output files on Windows (files.h).
#include "recording/files.h"

#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace morvante::recording {

// _isatty is nonzero for a character device, a console among them; the descriptor is the one the C
// stream itself writes to.
bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

// ---- The output file -------------------------------------------------------------

namespace {

// The C library's number for what Windows said, for strerror.
int errno_of(DWORD error) {
    // Only full disks, missing paths and refused access are told apart; every other Windows code
    // becomes EIO, so strerror then gives a general input/output error. Sharing and lock
    // violations are handled before this in open_output.
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    default: return EIO;
    }
}

// OutputFile keeps the HANDLE as an integer; this casts it back, the reverse of what open_output
// and standard_output store.
HANDLE handle_of(const OutputFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

// Only a disk file counts as regular: a console or a pipe reports another type. INVALID_FILE_SIZE
// can also be a real low half, so only a set last error marks a failure.
bool regular(HANDLE h, long long& size) {
    if (GetFileType(h) != FILE_TYPE_DISK)
        return false;
    DWORD high = 0;
    const DWORD low = GetFileSize(h, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return false;
    // The two halves joined: high 1 and low 16 give 4294967312 bytes.
    size = (static_cast<long long>(high) << 32) | low;
    return true;
}

// The low 32 bits go as the distance and the high 32 through the pointer, so a position past 4 GiB
// arrives whole: 0x140000000 goes as high 1, low 0x40000000.
void move_to(HANDLE h, long long at) {
    LONG high = static_cast<LONG>(at >> 32);
    SetFilePointer(h, static_cast<LONG>(at & 0xFFFFFFFF), &high, FILE_BEGIN);
}

}  // namespace

// The share mode stands in for the POSIX lock: while this handle is open without FILE_SHARE_WRITE,
// another writer's open fails with a sharing violation, which is reported as held_by_another.
Opened open_output(const std::string& path, OpenFor mode, OutputFile& file, int& error) {
    // FILE_SHARE_READ: others may read the recording as it grows, none may
    // write it while this run holds it.
    HANDLE h = INVALID_HANDLE_VALUE;
    bool made = false;
    // CREATE_NEW succeeds only where nothing is there; made records that, so that a file already
    // there is refused below unless it is empty.
    if (mode == OpenFor::create) {
        h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        made = h != INVALID_HANDLE_VALUE;
    }
    if (mode == OpenFor::fresh) {
        // CREATE_NEW refuses any entry under the name (a file, a link, a
        // junction, a folder), in the one call that makes the file.
        h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // The error is kept at once, because GetFileAttributesA may change the last error;
        // SetLastError puts it back for the failure path below.
        const DWORD why = GetLastError();
        if (h == INVALID_HANDLE_VALUE && (why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS ||
                                          GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES))
            return Opened::taken;  // a folder under the name may be refused as access denied instead
        SetLastError(why);
    }
    // A second try for overwrite, append and hold, and for create only where the file exists:
    // OPEN_ALWAYS opens what is there or makes it. Any other create error, such as a missing
    // folder, fails below.
    if (h == INVALID_HANDLE_VALUE && mode != OpenFor::fresh &&
        (mode != OpenFor::create || GetLastError() == ERROR_FILE_EXISTS))
        h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        if (why == ERROR_SHARING_VIOLATION || why == ERROR_LOCK_VIOLATION)
            return Opened::held_by_another;
        error = errno_of(why);
        return Opened::failed;
    }
    file.handle = reinterpret_cast<std::intptr_t>(h);
    file.regular = regular(h, file.size);
    if (!file.regular)
        return Opened::ok;
    // A file already there is taken only while it holds zero bytes; one with content is closed and
    // refused.
    if (mode == OpenFor::create && !made && file.size > 0) {
        CloseHandle(h);
        return Opened::holds_something;
    }
    // Overwrite cuts to zero by moving to the start and ending the file there; hold keeps the
    // contents for cut_back.
    if (mode == OpenFor::overwrite) {
        move_to(h, 0);
        SetEndOfFile(h);
        file.size = 0;
    }
    // The pointer starts at the end for every regular file, including create and hold; after
    // overwrite the size is zero, which puts it at the start.
    move_to(h, file.size);  // appending: after what is there
    return Opened::ok;
}

// A redirected output's pointer may sit before the file's end; the size kept is that position, so
// cut_back returns to where this run began.
OutputFile standard_output() {
    OutputFile file;
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    file.handle = reinterpret_cast<std::intptr_t>(h);
    long long size = 0;
    if (regular(h, size)) {
        LONG high = 0;
        const DWORD low = SetFilePointer(h, 0, &high, FILE_CURRENT);
        // Where the position cannot be read, regular stays false and the output is treated like a
        // pipe, never cut back.
        file.regular = !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
        file.size = (static_cast<long long>(high) << 32) | low;
    }
    return file;
}

// WriteFile may write less than asked, so the loop resumes where it stopped; a call that succeeds
// yet writes nothing ends with EIO rather than looping forever.
bool write_all(OutputFile& file, const std::string& text, int& error) {
    for (std::size_t done = 0; done < text.size();) {
        DWORD n = 0;
        if (!WriteFile(handle_of(file), text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) ||
            n == 0) {
            error = n == 0 && GetLastError() == NO_ERROR ? EIO : errno_of(GetLastError());
            return false;
        }
        done += n;
    }
    return true;
}

// Setting the end at the moved pointer both truncates and leaves the next write there: a 1000-byte
// file cut to 600 continues at byte 600.
void cut_back(OutputFile& file, long long size) {
    if (!file.regular)
        return;
    move_to(handle_of(file), size);
    SetEndOfFile(handle_of(file));
}

bool sync_output(OutputFile& file, int& error) {
    if (!file.regular)
        return true;
    if (!FlushFileBuffers(handle_of(file))) {
        error = errno_of(GetLastError());
        return false;
    }
    return true;
}

// Only existence and the read-only attribute are checked here; permission on the file or its
// folder shows only when replace_file tries.
bool may_replace(const std::string& path, std::string& why) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        why = "cannot write " + path + ": " + std::strerror(errno_of(GetLastError()));
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        why = path + " is read-only (its read-only attribute is set): clear it for calibration to write it";
        return false;
    }
    return true;
}

bool replace_file(const std::string& path, const std::string& text, std::string& why) {
    if (!may_replace(path, why))
        return false;
    // The process id keeps two runs' temporary names apart, and CREATE_NEW with no sharing refuses
    // one that is already there.
    const std::string temp = path + ".new-" + std::to_string(GetCurrentProcessId());
    const HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = "cannot write beside " + path + " (" + temp + "): " + std::strerror(errno_of(GetLastError()));
        return false;
    }
    DWORD written = 0;
    // One WriteFile call; it counts only where every byte went and the flush to the disk
    // succeeded, before any rename.
    bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && FlushFileBuffers(file);
    CloseHandle(file);
    if (ok) {
        // MoveFileExA replaces in one step on the NT family; Windows 95, 98
        // and Me have only its name, so the old file is removed first there
        // (a crash between the two leaves the new one under its temporary name).
        using MoveFileExFn = BOOL(WINAPI*)(LPCSTR, LPCSTR, DWORD);
        const auto move = reinterpret_cast<MoveFileExFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "MoveFileExA")));
        // MOVEFILE_WRITE_THROUGH makes the call return only once the move is on the disk.
        ok = move && move(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        if (!ok)
            ok = (std::remove(path.c_str()) == 0 || errno == ENOENT) && std::rename(temp.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        why = "cannot write " + path + ": " + std::strerror(errno_of(GetLastError()));
        std::remove(temp.c_str());
    }
    return ok;
}

void sync_folder(const std::string&) {}  // Windows has no call for a folder; NTFS journals its names itself

// Standard output stays open for the rest of the program; only handles that open_output gave are
// closed.
bool close_output(OutputFile& file, int& error) {
    if (handle_of(file) == GetStdHandle(STD_OUTPUT_HANDLE))
        return true;
    if (!CloseHandle(handle_of(file))) {
        error = errno_of(GetLastError());
        return false;
    }
    return true;
}

}  // namespace morvante::recording
