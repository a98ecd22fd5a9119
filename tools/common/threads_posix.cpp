// The tools' threads on Linux and other POSIX systems (threads.h).
#include "common/threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace morvante::host {

// Behind the header's void* is a std::mutex on the heap, owned by the Mutex and deleted with it.
Mutex::Mutex() : impl_(new std::mutex) {}
Mutex::~Mutex() { delete static_cast<std::mutex*>(impl_); }
void Mutex::lock() { static_cast<std::mutex*>(impl_)->lock(); }
void Mutex::unlock() { static_cast<std::mutex*>(impl_)->unlock(); }

namespace {
struct Flag {
    std::mutex m;
    std::condition_variable raised;
    bool up = false;
};
}  // namespace

Wake::Wake() : impl_(new Flag) {}
Wake::~Wake() { delete static_cast<Flag*>(impl_); }

void Wake::raise() {
    Flag& f = *static_cast<Flag*>(impl_);
    {
        // up is set under the lock so that a waiter between checking the flag and sleeping cannot
        // miss it. notify_one then wakes a single waiter, after the lock is let go.
        std::lock_guard<std::mutex> hold(f.m);
        f.up = true;
    }
    f.raised.notify_one();
}

bool Wake::wait(double seconds) {
    Flag& f = *static_cast<Flag*>(impl_);
    std::unique_lock<std::mutex> hold(f.m);
    // The predicate catches a raise made before the wait and ignores spurious wake-ups; a time of
    // zero or less only checks the flag.
    if (!f.raised.wait_for(hold, std::chrono::duration<double>(seconds > 0 ? seconds : 0), [&] { return f.up; }))
        return false;
    f.up = false;
    return true;
}

bool start_thread(void (*body)(void*), void* argument) {
    try {
        std::thread(body, argument).detach();
        return true;
    } catch (const std::system_error&) {
        return false;  // no more threads: the caller refuses the work
    }
}

void yield_now() { std::this_thread::yield(); }

double now_s() {
    // steady_clock's epoch is unspecified, so only the difference between two readings means
    // anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_s(double seconds) {
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace morvante::host
