// The tools' threads on Windows (threads.h): only what Windows 95's KERNEL32
// has, critical sections, events and CreateThread.
#include "common/threads.h"

#include <windows.h>

namespace morvante::host {

Mutex::Mutex() : impl_(new CRITICAL_SECTION) { InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(impl_)); }
Mutex::~Mutex() {
    DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(impl_));
    delete static_cast<CRITICAL_SECTION*>(impl_);
}
void Mutex::lock() { EnterCriticalSection(static_cast<CRITICAL_SECTION*>(impl_)); }
void Mutex::unlock() { LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(impl_)); }

// An auto-reset event: a raise before the wait is kept, the wait takes it down.
Wake::Wake() : impl_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
Wake::~Wake() { CloseHandle(static_cast<HANDLE>(impl_)); }
void Wake::raise() { SetEvent(static_cast<HANDLE>(impl_)); }
bool Wake::wait(double seconds) {
    const DWORD ms = seconds <= 0 ? 0 : static_cast<DWORD>(seconds * 1000 + 0.999);
    return WaitForSingleObject(static_cast<HANDLE>(impl_), ms) == WAIT_OBJECT_0;
}

namespace {
struct Start {
    void (*body)(void*);
    void* argument;
};
DWORD WINAPI thread_main(LPVOID p) {
    Start start = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    start.body(start.argument);
    return 0;
}
}  // namespace

bool start_thread(void (*body)(void*), void* argument) {
    Start* start = new Start{body, argument};
    DWORD id = 0;  // Windows 9x wants somewhere to put it
    const HANDLE thread = CreateThread(nullptr, 0, thread_main, start, 0, &id);
    if (!thread) {
        delete start;
        return false;
    }
    CloseHandle(thread);
    return true;
}

// Sleep(0) gives up the rest of the time slice (SwitchToThread is NT only).
void yield_now() { Sleep(0); }

double now_s() {
    // QueryPerformanceCounter: every Windows since 95, monotonic.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void sleep_s(double seconds) {
    if (seconds > 0)
        Sleep(static_cast<DWORD>(seconds * 1000 + 0.999));
}

}  // namespace morvante::host
