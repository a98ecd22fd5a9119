// The card's hold on Windows: a named mutex (card_lock.h).
#include "card_lock.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace morvante::card_library {

namespace {

// The NT family has a namespace per session; Global\ is the machine's.
// Windows 95/98/Me have one namespace, and no Global\ prefix.
std::string object_name(const char* name, bool machine_wide = true) {
    std::string text = name;
    for (char& c : text)
        if (c == '/')
            c = '.';
    return (machine_wide && !(GetVersion() & 0x80000000u) ? "Global\\" : "") + text;
}

// Who holds it: its process ID and program, in a small block of shared memory
// that lives as long as the owner.
struct OwnerRecord {
    DWORD pid;
    char program[MAX_PATH];
};

const char* const owner_block = "morvanteportio/card/0x280/owner";

HANDLE held = nullptr;     // the mutex, open until the process ends
HANDLE record = nullptr;   // the owner's record, likewise

void publish_owner() {
    record = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(OwnerRecord),
                                object_name(owner_block).c_str());
    if (!record)  // Global\ needs a privilege for shared memory: the session's own then
        record = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(OwnerRecord),
                                    object_name(owner_block, false).c_str());
    if (!record)
        return;
    auto* mine = static_cast<OwnerRecord*>(MapViewOfFile(record, FILE_MAP_WRITE, 0, 0, sizeof(OwnerRecord)));
    if (!mine)
        return;
    mine->pid = GetCurrentProcessId();
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string program(path, n);
    program = program.substr(program.find_last_of("\\/") + 1);
    std::snprintf(mine->program, sizeof mine->program, "%s", program.c_str());
    UnmapViewOfFile(mine);
}

Holder read_owner() {
    Holder owner;
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, object_name(owner_block).c_str());
    if (!h)
        h = OpenFileMappingA(FILE_MAP_READ, FALSE, object_name(owner_block, false).c_str());
    if (!h)
        return owner;
    if (const auto* theirs = static_cast<const OwnerRecord*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, sizeof(OwnerRecord)))) {
        owner.pid = static_cast<long>(theirs->pid);
        const void* end = std::memchr(theirs->program, '\0', sizeof theirs->program);  // (no strnlen in old msvcrt.dll)
        owner.program.assign(theirs->program, end ? static_cast<const char*>(end) - theirs->program
                                                  : sizeof theirs->program);
        UnmapViewOfFile(theirs);
    }
    CloseHandle(h);
    return owner;
}

}  // namespace

Hold hold_the_card(Holder& owner) {
    if (held)
        return Hold::ours;
    const HANDLE mutex = CreateMutexA(nullptr, TRUE, object_name(card_hold_name).c_str());
    if (!mutex)
        return GetLastError() == ERROR_ACCESS_DENIED ? (owner = read_owner(), Hold::another) : Hold::not_taken;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        owner = read_owner();
        return Hold::another;
    }
    held = mutex;
    publish_owner();
    return Hold::ours;
}

bool held_by_another(Holder& owner) {
    if (held)
        return false;
    const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, object_name(card_hold_name).c_str());
    if (!mutex && GetLastError() != ERROR_ACCESS_DENIED)
        return false;  // no such mutex: nobody holds the card
    if (mutex)
        CloseHandle(mutex);
    owner = read_owner();
    return true;
}
}  // namespace morvante::card_library
