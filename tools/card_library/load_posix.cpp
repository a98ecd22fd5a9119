// The card library on Linux: dlopen, as host programs load it.
#include "load.h"

#include "platform/linux.h"

#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace morvante::card_library {

namespace {

std::string program_folder() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    std::string folder(path);
    return folder.substr(0, folder.rfind('/'));
}

bool exists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

void where_this_program_is(Situation& s) {
    s.system = System::gnu_linux;
    s.own_folder = program_folder();
    // Where an installed program finds its libraries (MORVANTE_LIBDIR_FROM_BINDIR:
    // bin/ to lib/), wherever the tree was installed or unpacked.
    char libdir[PATH_MAX];
    if (realpath((s.own_folder + "/" MORVANTE_LIBDIR_FROM_BINDIR).c_str(), libdir))
        s.installed_folder = libdir;
    // The kernel's secure-execution mode: file capabilities or setuid.
    s.privileged = getauxval(AT_SECURE) != 0;
    s.privileged_library = MORVANTE_INSTALLED_LIBRARY;
}

bool load_card_library(const Choice& choice, bool simulate, CardLibrary& loaded, std::string& why) {
    std::string errors, last;
    for (const Candidate& candidate : choice.candidates) {
        const bool path = candidate.place.find('/') != std::string::npos;
        if (candidate.source == Source::variable && !exists(candidate.place)) {
            why = std::string(library_variable) + " names " + candidate.place + ", which is not there";
            return false;
        }
        if ((candidate.source == Source::own || candidate.source == Source::installed) && path &&
            !exists(candidate.place)) {
            errors += "\n  " + candidate.place + ": not there";  // not in this tree: the next place
            continue;
        }
        last = candidate.place;
        loaded.handle = dlopen(candidate.place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (loaded.handle)
            break;
        errors += std::string("\n  ") + dlerror();
    }
    if (!loaded.handle) {
        why = "cannot load the card library; tried:" + errors;
        return false;
    }
    const std::string missing =
        resolve_card_api(loaded.api, [&](const char* name) { return dlsym(loaded.handle, name); });
    Dl_info info{};
    const auto init = reinterpret_cast<void*>(loaded.api.Init);
    loaded.path = init && dladdr(init, &info) && info.dli_fname ? info.dli_fname : last;
    if (!missing.empty()) {
        why = loaded.path + " is not the card library: it lacks " + missing;
        return false;
    }
    // Whatever the file is called and however it was found: the simulated
    // card's library says so.
    loaded.simulated = dlsym(loaded.handle, MORVANTEPORTIO_SIMULATED_CARD_MARK) != nullptr;
    if (simulate && !loaded.simulated) {
        why = loaded.path + " is the real card's library, not the simulated card's";
        return false;
    }
    return true;
}

std::string describe_port_path(const CardLibrary& loaded) {
    using namespace morvante::platform::linux_ports;
    if (loaded.simulated)
        return "simulated card: the library's port bus holds the simulated card, no I/O port is touched";
    // The library took this decision when it was loaded; it depends only on
    // this process's privileges and the kernel, so taking it again here gives
    // the same answer.
    int fd = -1;
    const PortAccess access = decide_port_access(&fd);
    if (fd >= 0)
        close(fd);
    return explain(access, look_around());
}

}  // namespace morvante::card_library
