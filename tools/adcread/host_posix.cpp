// adcread on Linux and other POSIX systems.
#include "host.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace adcread {

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

namespace {

// Set by on_interrupt before the handler is installed, so the handler never finds it null.
std::atomic<int>* interrupts = nullptr;
const char* interrupt_message = "";

// Only the first signal of the run writes the message; later ones are only counted.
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
    // SA_RESTART makes system calls interrupted by Ctrl-C resume rather than fail with EINTR,
    // where the system allows it.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

void start_thread(void (*body)()) {
    pthread_t thread;
    // The thread is detached, so it is never joined; if it cannot be made, body does not run.
    if (pthread_create(&thread, nullptr, run_body, reinterpret_cast<void*>(body)) == 0)
        pthread_detach(thread);
}

void lock_output() { pthread_mutex_lock(&output_mutex); }
void unlock_output() { pthread_mutex_unlock(&output_mutex); }

// _exit skips atexit handlers and stdio flushing.
void exit_now(int status) { _exit(status); }

}  // namespace adcread
