// The tools' threads, as each system gives them (threads_posix.cpp,
// threads_win32.cpp): a lock, a wake-up between threads, a thread of its
// own, a monotonic clock, and one deadline helper for every timed wait. The
// 32-bit Windows build's compiler has no std::thread or std::mutex (its
// thread model is Win32's), so the tools' threads go through these few
// calls, which Windows 95 has.
#pragma once

namespace morvante::host {

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    void unlock();

private:
    void* impl_;
};

class Locked {
public:
    explicit Locked(Mutex& m) : m_(m) { m_.lock(); }
    ~Locked() { m_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Mutex& m_;
};

// A flag that one thread raises and another waits for. A raise that comes
// before the wait is kept; a wait takes it down again.
class Wake {
public:
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    void raise();
    // True once raised; false after `seconds` without.
    bool wait(double seconds);

private:
    void* impl_;
};

// Runs body(argument) on a thread of its own, which nobody joins: its end
// is told through what it shares (a Wake, a flag). False where the system
// gives no thread.
bool start_thread(void (*body)(void*), void* argument);

// Gives the processor to another thread that is ready, if one is.
void yield_now();

// Seconds on a clock that never goes back.
double now_s();
void sleep_s(double seconds);

// The end of a timed wait, fixed once, so that a wait made of several
// shorter ones (a poll, a check of a stop flag between them) never waits
// longer in all than it was given.
class Deadline {
public:
    explicit Deadline(double seconds) : end_s_(now_s() + seconds) {}
    bool passed() const { return now_s() >= end_s_; }
    // Seconds left, 0 once it has passed.
    double left_s() const {
        const double left = end_s_ - now_s();
        return left > 0 ? left : 0;
    }
    // The next wait of a poll: what is left, at most `most`.
    double step_s(double most) const {
        const double left = left_s();
        return left < most ? left : most;
    }

private:
    double end_s_;
};

// Waits until `reached()`, asked under `lock`, is true, or `deadline`
// passes; between asks it sleeps on `wake` (which whoever changes what
// `reached` reads raises), a tenth of a second at most, so that a raise missed
// between the ask and the sleep costs no more than that. True once reached.
template <class Reached>
bool wait_until(Mutex& lock, Wake& wake, const Deadline& deadline, Reached reached) {
    for (;;) {
        {
            Locked hold(lock);
            if (reached())
                return true;
        }
        if (deadline.passed())
            return false;
        wake.wait(deadline.step_s(0.1));
    }
}

}  // namespace morvante::host
