// The card library on Windows: MORVANTEPORTIO.DLL through LoadLibrary, as host
// programs load it.
#include "load.h"

#include <windows.h>

#include <cstdio>

namespace morvante::card_library {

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
    return driver && GetProcAddress(driver, MORVANTEPORTIO_STANDIN_MARK) != nullptr;
}

bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

void where_this_program_is(Situation& s) {
    s.system = System::windows;
    s.own_folder = program_folder();
    // The stand-in is kept apart from every program and DLL of the real card,
    // so that it never answers for the card by being found first.
    s.standin_folder = s.own_folder + "\\simulator";
}

namespace {

// Loaded first, the stand-in is the DlPortIO.dll that MORVANTEPORTIO.DLL
// binds to: Windows resolves an import by a module of that name that the
// process has loaded already, wherever it came from.
bool load_standin(const std::string& standin, std::string& why) {
    if (!file_exists(standin)) {
        why = "--simulate needs the stand-in DlPortIO.dll at " + standin + ", which is not there";
        return false;
    }
    if (!LoadLibraryExA(standin.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
        why = "cannot load the stand-in " + standin + " (" + last_error() + ")";
        return false;
    }
    return true;
}

// The candidates tried so far, for the message where none loads.
struct Attempt {
    HMODULE module = nullptr;
    DWORD load_error = 0, own_error = 0;
    std::string tried;
    std::string dll_file;  // a DLL file that is there, if one was tried
};

// Tries one candidate; false, with `why`, where its failure ends the search.
bool try_candidate(const Candidate& candidate, Attempt& a, std::string& why) {
    const bool has_folder = candidate.place.find_first_of("\\/") != std::string::npos;
    switch (candidate.source) {
    case Source::variable:
        if (!file_exists(candidate.place)) {
            why = std::string(library_variable) + " names " + candidate.place + ", which is not there";
            return false;
        }
        [[fallthrough]];
    case Source::named:
        // A DLL given by its path finds its own DlPortIO.dll beside it first.
        a.module = LoadLibraryExA(candidate.place.c_str(), nullptr, has_folder ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
        a.load_error = GetLastError();
        a.tried = candidate.place + " (" + error_text(a.load_error) + ")";
        if (file_exists(candidate.place))
            a.dll_file = candidate.place;
        break;
    case Source::own:
    case Source::installed:
        if (!file_exists(candidate.place))
            return true;
        a.module = LoadLibraryA(candidate.place.c_str());
        a.own_error = a.load_error = GetLastError();
        a.tried = candidate.place + " (" + error_text(a.load_error) + ")";
        a.dll_file = candidate.place;
        break;
    case Source::system:
        a.module = LoadLibraryA(candidate.place.c_str());
        a.load_error = GetLastError();
        a.tried += (a.tried.empty() ? "" : ", ") + candidate.place + " on the search path (" + error_text(a.load_error) + ")";
        if (a.own_error == ERROR_MOD_NOT_FOUND)
            a.load_error = a.own_error;  // the DLL beside the program is there; what it imports is not
        break;
    }
    return true;
}

// Why no candidate loaded.
std::string none_loaded(const Attempt& a) {
    if (a.load_error == ERROR_MOD_NOT_FOUND && !a.dll_file.empty() && !GetModuleHandleA("DlPortIO.dll"))
        // The file is there, and it imports only from KERNEL32 and DlPortIO.dll.
        return "DlPortIO.dll is missing: MORVANTEPORTIO.DLL calls the port driver through it on Windows "
               "NT, 2000, XP and later, and needs it to load on every Windows. Install the DlPortIO driver "
               "(its DlPortIO.dll of the same bitness goes beside the program or in the system folder), or "
               "record the simulated card with --simulate. Tried " + a.tried;
    return "cannot load the card library; tried " + a.tried +
           ". MORVANTEPORTIO.DLL needs DlPortIO.dll of the same bitness beside the program";
}

// The six functions of the module that loaded, and which DlPortIO.dll it took.
bool take_module(HMODULE module, bool simulate, CardLibrary& loaded, std::string& why) {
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
    if (simulate && !loaded.simulated) {
        why = "--simulate needs the stand-in DlPortIO.dll, but the DlPortIO.dll that loaded is the port "
              "driver itself: " + module_path(driver);
        return false;
    }
    return true;
}

}  // namespace

bool load_card_library(const Choice& choice, bool simulate, CardLibrary& loaded, std::string& why) {
    if (!choice.standin.empty() && !load_standin(choice.standin, why))
        return false;
    Attempt attempt;
    for (const Candidate& candidate : choice.candidates) {
        if (!try_candidate(candidate, attempt, why))
            return false;
        if (attempt.module)
            break;
    }
    if (!attempt.module) {
        why = none_loaded(attempt);
        return false;
    }
    return take_module(attempt.module, simulate, loaded, why);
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

}  // namespace morvante::card_library
