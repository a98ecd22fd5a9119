// The recordings' folder on Windows (folder.h), with the calls Windows 95
// has. A reparse point (a link, a junction) is not a regular file here.
#include "folder.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace morvante::adcserve::folder {

namespace {

// Seconds since 1970 of a FILETIME (100 ns since 1601).
long long seconds_of(const FILETIME& t) {
    const unsigned long long ticks = (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    // The two halves join into one count of 100 ns ticks since 1601; whole seconds come from
    // dividing by ten million, and taking off the 1601-to-1970 offset moves them onto 1970, so
    // 11644473601 seconds of ticks gives 1.
    return static_cast<long long>(ticks / 10000000ULL) - 11644473600LL;
}

// Nanoseconds since 1970 of a FILETIME.
long long nanoseconds_of(const FILETIME& t) {
    const unsigned long long ticks = (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    // The epoch is taken off in ticks before the scaling by 100, so no precision is lost to a
    // division; a time before 1970 comes out negative.
    return (static_cast<long long>(ticks) - 116444736000000000LL) * 100;
}

// A folder, a reparse point (link or junction) or a device is refused; any other entry, hidden,
// read-only or archived alike, counts as a regular file.
bool regular(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

bool is_folder(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Language 0 lets the system pick the message's language; where it gives none, the bare number
// stands in the text instead.
std::string error_text(DWORD error) {
    char text[256] = "";
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                        sizeof text, nullptr))
        return "error " + std::to_string(error);
    std::string s = text;
    // System messages end in a full stop and a line break; both go so that the text can sit at the
    // end of the callers' "cannot make X: ..." sentences.
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == '.'))
        s.pop_back();
    return s;
}

}  // namespace

// Windows takes either separator, so a folder ending in either gets no second one; an empty folder
// gives the bare name.
std::string path_of(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '\\' || folder.back() == '/' ? folder + name : folder + "\\" + name;
}

bool make(const std::string& folder, std::string& why) {
    if (folder.empty()) {
        why = "no folder named";
        return false;
    }
    // Each folder above it in turn, from the top (Windows keeps no modes).
    for (std::size_t i = 1; i < folder.size(); ++i)
        if ((folder[i] == '\\' || folder[i] == '/') && folder[i - 1] != ':') {
            // The separator straight after a drive's colon is skipped: for "C:\data\rec", "C:" is
            // never made, and the first folder tried is "C:\data".
            const std::string above = folder.substr(0, i);
            // CreateDirectoryA fails on a folder that is already there too; is_folder tells that
            // harmless failure from a real one, and also refuses a file standing in the folder's
            // place.
            if (!CreateDirectoryA(above.c_str(), nullptr) && !is_folder(above)) {
                why = "cannot make " + above + ": " + error_text(GetLastError());
                return false;
            }
        }
    if (!CreateDirectoryA(folder.c_str(), nullptr) && !is_folder(folder)) {
        why = "cannot make " + folder + ": " + error_text(GetLastError());
        return false;
    }
    return true;
}

std::vector<Entry> regular_files(const std::string& folder) {
    std::vector<Entry> entries;
    WIN32_FIND_DATAA found;
    // The "*" pattern matches every entry; a folder missing or unreadable gives an empty list, the
    // same as an empty folder.
    HANDLE h = FindFirstFileA(path_of(folder, "*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return entries;
    do {
        // "." and ".." carry the folder attribute, so this test drops them with the subfolders.
        if (regular(found.dwFileAttributes))
            entries.push_back(Entry{found.cFileName,
                                    static_cast<long long>((static_cast<unsigned long long>(found.nFileSizeHigh) << 32) |
                                                           found.nFileSizeLow),
                                    seconds_of(found.ftLastWriteTime), nanoseconds_of(found.ftLastWriteTime)});
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return entries;
}

std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> found;
    WIN32_FIND_DATAA entry;
    HANDLE h = FindFirstFileA(path_of(folder, "*").c_str(), &entry);
    if (h == INVALID_HANDLE_VALUE)
        return found;
    do {
        // Unlike regular_files, folders, links and devices are kept: only the two dot entries go.
        if (std::strcmp(entry.cFileName, ".") != 0 && std::strcmp(entry.cFileName, "..") != 0)
            found.emplace_back(entry.cFileName);
    } while (FindNextFileA(h, &entry));
    FindClose(h);
    return found;
}

bool regular_file(const std::string& folder, const std::string& name, Entry& entry) {
    // FindFirstFileA on the one name (good_name lets no wildcard through):
    // Windows 95 has it, where it lacks GetFileAttributesExA.
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(path_of(folder, name).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // Only the first match's data is used, so the search handle is closed at once.
    FindClose(h);
    // The name itself, not a short 8.3 name that happens to match another.
    if (!regular(found.dwFileAttributes) || lstrcmpiA(found.cFileName, name.c_str()) != 0)
        return false;
    entry = Entry{name,
                  static_cast<long long>((static_cast<unsigned long long>(found.nFileSizeHigh) << 32) |
                                         found.nFileSizeLow),
                  seconds_of(found.ftLastWriteTime), nanoseconds_of(found.ftLastWriteTime)};
    return true;
}

bool written(const std::string& folder, const std::string& name, Entry& entry) {
    // regular_file rules out links, folders and 8.3 matches before the file is opened; its size
    // and times are then overwritten by what the open handle reports.
    if (!regular_file(folder, name, entry))
        return false;
    // Shared with a writer: the run may still hold the part, to sync it.
    // (No FILE_SHARE_DELETE, which Windows 95, 98 and Me refuse.)
    const HANDLE file = CreateFileA(path_of(folder, name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD high = 0;
    // INVALID_FILE_SIZE is also a valid low half of a large file's size, so it means failure only
    // where the last error is set as well.
    const DWORD low = GetFileSize(file, &high);
    FILETIME changed{};
    const bool known = !(low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) &&
                       GetFileTime(file, nullptr, nullptr, &changed);
    CloseHandle(file);
    // The handle is closed before this test so that no way out of the function leaves it open.
    if (!known)
        return false;
    entry.bytes = static_cast<long long>((static_cast<unsigned long long>(high) << 32) | low);
    entry.modified_s = seconds_of(changed);
    entry.modified_ns = nanoseconds_of(changed);
    return true;
}

std::FILE* open_regular(const std::string& folder, const std::string& name) {
    Entry entry;
    if (!regular_file(folder, name, entry))
        return nullptr;
    // The check goes by name before fopen, which gives no attributes of the file it opened.
    return std::fopen(path_of(folder, name).c_str(), "rb");
}

bool replace(const std::string& folder, const std::string& name, const std::string& text, std::string& why) {
    const std::string path = path_of(folder, name);
    const std::string temporary = path + ".new";
    // One a crash left; where it cannot go (a folder), that is why nothing
    // can be written.
    if (!DeleteFileA(temporary.c_str())) {
        const DWORD error = GetLastError();
        // A missing temporary file, or a missing folder (which CreateFileA then reports in its own
        // words), leaves nothing in the way.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            why = "cannot write " + path + ": " + temporary + " is in the way and cannot be removed: " +
                  error_text(error);
            return false;
        }
    }
    // CREATE_NEW fails where the name is taken; share mode 0 keeps other openers out while the
    // text is written.
    const HANDLE file =
        CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = "cannot write " + temporary + ": " + error_text(GetLastError());
        return false;
    }
    DWORD written = 0;
    // One WriteFile for the whole text; a short write counts as a failure.
    bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
    // The error is kept before CloseHandle, which would overwrite the last error.
    DWORD error = ok ? 0 : GetLastError();
    if (!CloseHandle(file) && ok) {
        ok = false;
        error = GetLastError();
    }
    if (ok) {
        // MoveFileExA replaces in one step on the NT family; Windows 95, 98
        // and Me have only its name, so the old file goes first there.
        using MoveFileExFn = BOOL(WINAPI*)(LPCSTR, LPCSTR, DWORD);
        // Looked up at run time, so the program still loads where kernel32 lacks the function; a
        // null pointer falls through to delete-and-rename.
        const auto move = reinterpret_cast<MoveFileExFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "MoveFileExA")));
        ok = move && move(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
        if (!ok) {
            // Its failure where no old file exists is ignored; should the old file remain, the
            // rename fails and so does the call.
            DeleteFileA(path.c_str());
            ok = std::rename(temporary.c_str(), path.c_str()) == 0;
        }
        if (!ok)
            error = GetLastError();
    }
    if (!ok) {
        // On any failure the temporary file goes, so no ".new" file is left beside the recordings.
        DeleteFileA(temporary.c_str());
        why = "cannot write " + path + ": " + error_text(error);
    }
    return ok;
}

bool remove(const std::string& folder, const std::string& name, std::string& why) {
    // DeleteFileA refuses folders, so only files are removed; the system's message becomes the
    // why.
    if (DeleteFileA(path_of(folder, name).c_str()))
        return true;
    why = error_text(GetLastError());
    return false;
}

}  // namespace morvante::adcserve::folder
