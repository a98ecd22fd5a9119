// adcread on Windows: MORVANTEPORTIO.DLL through LoadLibrary, as host programs load it.
#include "host.h"

#include <windows.h>

#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace adcread {

namespace {

std::string program_folder() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, n);
    const std::size_t slash = folder.find_last_of("\\/");
    return slash == std::string::npos ? "." : folder.substr(0, slash);
}

std::string module_path(HMODULE module) {
    char path[MAX_PATH];
    const DWORD n = module ? GetModuleFileNameA(module, path, MAX_PATH) : 0;
    return std::string(path, n);
}

std::string error_text(DWORD code) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                   sizeof text, nullptr);
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return "error " + std::to_string(code) + (s.empty() ? "" : ": " + s);
}

std::string last_error() { return error_text(GetLastError()); }

// The stand-in DlPortIO.dll has the simulated card's controls besides the two port functions.
bool is_standin_driver(HMODULE driver) {
    return driver && GetProcAddress(driver, "SimReset") != nullptr;
}

// Where the stand-in is kept, apart from every program and DLL of the real
// card, so that it never answers for the card by being found first.
std::string standin_path() { return program_folder() + "\\simulator\\DlPortIO.dll"; }

bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

bool load_card_library(const LibraryChoice& choice, CardLibrary& loaded, std::string& why) {
    HMODULE module = nullptr;
    DWORD load_error = 0;
    std::string tried;
    const char* variable = choice.simulate ? nullptr : std::getenv(library_variable);
    std::string named = choice.library;
    if (named.empty() && variable && *variable) {
        if (!file_exists(variable)) {
            why = std::string(library_variable) + " names " + variable + ", which is not there";
            return false;
        }
        named = variable;
    }
    if (choice.simulate) {
        // Loaded first, the stand-in is the DlPortIO.dll that MORVANTEPORTIO.DLL
        // binds to: Windows resolves an import by a module of that name that
        // the process has loaded already, wherever it came from.
        const std::string standin = standin_path();
        if (!file_exists(standin)) {
            why = "--simulate needs the stand-in DlPortIO.dll at " + standin + ", which is not there";
            return false;
        }
        if (!LoadLibraryExA(standin.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
            why = "cannot load the stand-in " + standin + " (" + last_error() + ")";
            return false;
        }
    }
    const std::string beside = program_folder() + "\\MORVANTEPORTIO.DLL";
    if (!named.empty()) {
        // A DLL given by its path finds its own DlPortIO.dll beside it first.
        const bool has_folder = named.find_first_of("\\/") != std::string::npos;
        module = LoadLibraryExA(named.c_str(), nullptr, has_folder ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
        load_error = GetLastError();
        tried = named + " (" + error_text(load_error) + ")";
    } else {
        if (file_exists(beside)) {
            module = LoadLibraryA(beside.c_str());
            load_error = GetLastError();
            tried = beside + " (" + error_text(load_error) + ")";
        }
        if (!module) {
            const DWORD beside_error = load_error;
            module = LoadLibraryA("MORVANTEPORTIO.DLL");
            load_error = GetLastError();
            tried += (tried.empty() ? "" : ", ") + std::string("MORVANTEPORTIO.DLL on the search path (") +
                     error_text(load_error) + ")";
            if (beside_error == ERROR_MOD_NOT_FOUND)
                load_error = beside_error;  // the DLL beside the program is there; what it imports is not
        }
    }
    if (!module) {
        const bool dll_there = file_exists(named.empty() ? beside : named);
        if (load_error == ERROR_MOD_NOT_FOUND && dll_there && !GetModuleHandleA("DlPortIO.dll"))
            // The file is there, and it imports only from KERNEL32 and DlPortIO.dll.
            why = "DlPortIO.dll is missing: MORVANTEPORTIO.DLL calls the port driver through it on Windows "
                  "NT, 2000, XP and later, and needs it to load on every Windows. Install the DlPortIO driver "
                  "(its DlPortIO.dll of the same bitness goes beside the program or in the system folder), or "
                  "record the simulated card with --simulate. Tried " + tried;
        else
            why = "cannot load the card library; tried " + tried +
                  ". MORVANTEPORTIO.DLL needs DlPortIO.dll of the same bitness beside the program";
        return false;
    }
    loaded.handle = module;
    loaded.path = module_path(module);
    const std::string missing = resolve_card_api(
        loaded.api, [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); });
    if (!missing.empty()) {
        why = loaded.path + " is not the card library: it lacks " + missing;
        return false;
    }
    HMODULE driver = GetModuleHandleA("DlPortIO.dll");
    loaded.simulated = is_standin_driver(driver);
    if (choice.simulate && !loaded.simulated) {
        why = "--simulate needs the stand-in DlPortIO.dll, but the DlPortIO.dll that loaded is the port "
              "driver itself: " + module_path(driver);
        return false;
    }
    return true;
}

std::string describe_port_path(const CardLibrary& loaded) {
    const DWORD version = GetVersion();
    char word[16];
    std::snprintf(word, sizeof word, "0x%08lX", static_cast<unsigned long>(version));
    const std::string driver = module_path(GetModuleHandleA("DlPortIO.dll"));
    // The DLL's own rule: IN/OUT only where the version word says 95/98/Me and
    // the kernel is theirs; an NT kernel maps ntdll.dll into every process.
    const bool nt_kernel = sizeof(void*) == 8 || GetModuleHandleA("ntdll.dll") != nullptr;
    const std::string calls = "the DLL calls " + (driver.empty() ? std::string("DlPortIO.dll") : driver);
    std::string text;
    if ((version & 0x80000000u) && !nt_kernel)
        text = std::string("direct: the Windows 95/98/Me family (GetVersion() = ") + word +
               "), where the DLL executes IN/OUT itself";
    else if (version & 0x80000000u)
        text = std::string("driver: GetVersion() = ") + word +
               " says 95/98/Me (a compatibility mode), but the kernel is NT's, so " + calls;
    else
        text = std::string("driver: the NT family (GetVersion() = ") + word + "), where " + calls;
    if (loaded.simulated)
        text += "; that DlPortIO.dll is the stand-in: the simulated card answers";
    return text;
}

}  // namespace adcread

namespace adcread {

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

bool privileged() { return false; }

std::string installed_library() { return "MORVANTEPORTIO.DLL"; }

namespace {

std::atomic<int>* interrupts = nullptr;
const char* interrupt_message = "";

// Runs on a thread of the system's, once per Ctrl-C, Ctrl-Break or close.
BOOL WINAPI count_interrupt(DWORD) {
    if (interrupts->fetch_add(1) == 0) {
        DWORD written;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), interrupt_message, static_cast<DWORD>(std::strlen(interrupt_message)),
                  &written, nullptr);
    }
    return TRUE;
}

CRITICAL_SECTION output_section;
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
    if (thread)
        CloseHandle(thread);
}

void lock_output() { EnterCriticalSection(&output_section); }
void unlock_output() { LeaveCriticalSection(&output_section); }

void exit_now(int status) {
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace adcread
