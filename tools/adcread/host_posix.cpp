// adcread on Linux: the library through dlopen, as host programs load it.
#include "host.h"

#include "platform/linux.h"
#include "platform_sim.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace adcread {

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

bool load_card_library(const LibraryChoice& choice, CardLibrary& loaded, std::string& why) {
    // Candidates, in order: a path or a name for dlopen's own search.
    std::vector<std::string> tried;
    const char* variable = choice.simulate ? nullptr : std::getenv(library_variable);
    if (!choice.library.empty()) {
        tried.push_back(choice.library);
    } else if (variable && *variable) {
        if (!exists(variable)) {
            why = std::string(library_variable) + " names " + variable + ", which is not there";
            return false;
        }
        tried.push_back(variable);
    } else {
        // Beside adcread (a build folder), then where an installed adcread
        // finds its libraries (ADCREAD_LIBDIR_FROM_BINDIR: bin/ to lib/,
        // wherever the tree was installed or unpacked), then the system's search.
        const std::string file = choice.simulate ? "libmorvanteportio-sim.so" : "libmorvanteportio.so";
        const std::string soname = file + ".1";
        char libdir[PATH_MAX];
        const std::string installed = realpath((program_folder() + "/" ADCREAD_LIBDIR_FROM_BINDIR).c_str(), libdir)
                                          ? std::string(libdir) + "/" + soname
                                          : std::string();
        for (const std::string& place : {program_folder() + "/" + file, installed})
            if (!place.empty() && exists(place))
                tried.push_back(place);
        tried.push_back(soname);
    }
    std::string errors;
    for (const std::string& candidate : tried) {
        loaded.handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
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
    loaded.path = init && dladdr(init, &info) && info.dli_fname ? info.dli_fname : tried.back();
    if (!missing.empty()) {
        why = loaded.path + " is not the card library: it lacks " + missing;
        return false;
    }
    // Whatever the file is called and however it was found: the simulated
    // card's library says so.
    loaded.simulated = dlsym(loaded.handle, MORVANTE_SIMULATED_CARD_SYMBOL) != nullptr;
    if (choice.simulate && !loaded.simulated) {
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

}  // namespace adcread

namespace adcread {

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

bool privileged() { return getauxval(AT_SECURE) != 0; }

std::string installed_library() { return ADCREAD_INSTALLED_LIBRARY; }

namespace {

std::atomic<int>* interrupts = nullptr;
const char* interrupt_message = "";

extern "C" void count_interrupt(int) {
    // Only what a signal handler may do: a lock-free add and write(2).
    if (interrupts->fetch_add(1) == 0)
        (void)!write(STDERR_FILENO, interrupt_message, std::strlen(interrupt_message));
}

pthread_mutex_t output_mutex = PTHREAD_MUTEX_INITIALIZER;

extern "C" void* run_body(void* body) {
    reinterpret_cast<void (*)()>(body)();
    return nullptr;
}

}  // namespace

void on_interrupt(std::atomic<int>& count, const char* first_message) {
    interrupts = &count;
    interrupt_message = first_message;
    struct sigaction action {};
    action.sa_handler = count_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

void start_thread(void (*body)()) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_body, reinterpret_cast<void*>(body)) == 0)
        pthread_detach(thread);
}

void lock_output() { pthread_mutex_lock(&output_mutex); }
void unlock_output() { pthread_mutex_unlock(&output_mutex); }

void exit_now(int status) { _exit(status); }

}  // namespace adcread
