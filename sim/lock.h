// The lock of the simulated card and of the stand-in driver's call log.
//
// A waiting thread must block, never spin: on a busy machine a thread that
// holds the card can be preempted for a whole time slice, and a host thread
// spinning on the card all that while would see its 0.1 s time-out run out
// on a card that works. std::mutex where the C++ runtime has it; on Windows a
// critical section (Windows 95 has it, and the 32-bit MinGW runtime's
// threading model has no std::mutex).
#pragma once

#include <mutex>  // std::lock_guard, and std::mutex where there is one

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace morvante::sim {

#ifdef _WIN32
class Lock {
public:
    Lock() { InitializeCriticalSection(&section_); }
    ~Lock() { DeleteCriticalSection(&section_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock() { EnterCriticalSection(&section_); }
    void unlock() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};
#else
using Lock = std::mutex;
#endif

using Hold = std::lock_guard<Lock>;

}  // namespace morvante::sim
