// What adcserve needs of the system, the same on each (system_posix.cpp,
// system_win32.cpp): threads, a lock and a wake-up between them, TCP
// sockets, a monotonic clock, and hearing a stop. The 32-bit Windows build's
// compiler has no std::thread or std::mutex (its thread model is Win32's), so
// the server's threads go through these few calls, which Windows 98 has.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace morvante::adcserve {

// ---- Threads -------------------------------------------------------------------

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
// is told through what it shares (a Wake, a flag).
bool start_thread(void (*body)(void*), void* argument);

// Gives the processor to another thread that is ready, if one is.
void yield_now();

// Seconds on a clock that never goes back.
double now_s();
void sleep_s(double seconds);

// ---- Stopping ------------------------------------------------------------------

// Ctrl-C, and on POSIX systems SIGTERM (a service stop) and SIGHUP, set
// `stop` to the signal's number (Windows: 2 for Ctrl-C or Ctrl-Break, 15 for
// a console closed or a shutdown). A broken connection is never a signal.
void on_stop(std::atomic<int>& stop);

// Ends the process at once, whatever its threads are doing (one may be
// inside the card library, waiting out a conversion).
[[noreturn]] void exit_now(int status);

// This machine's name, for the metrics' labels.
std::string host_name();

// ---- Sockets -------------------------------------------------------------------

using Socket = std::intptr_t;
constexpr Socket no_socket = -1;

// Once, before any socket (WSAStartup on Windows); false with the reason.
bool start_network(std::string& why);

// A listening TCP socket on `host` (a numeric IPv4 or IPv6 address, or a
// name) and `port`. `loopback` says whether every address it took is one
// (127.0.0.0/8, ::1): anything else is reachable from other hosts.
Socket listen_on(const std::string& host, int port, bool& loopback, std::string& why);

// The port a listening socket took (for a port 0 that the system chose).
int port_of(Socket listener);

// A connection, once one comes within `seconds`; no_socket otherwise.
// `peer` names the other end ("127.0.0.1:40312", "[::1]:40312").
Socket accept_within(Socket listener, double seconds, std::string& peer);

// Waits up to `seconds` until `s` has something to read or, with `writing`,
// room to write. Sets what it has.
void wait_socket(Socket s, bool writing, double seconds, bool& readable, bool& writable);

// What is there to read, without waiting: > 0 bytes, 0 nothing yet, < 0 the
// other end closed or the connection failed.
long receive_some(Socket s, char* into, std::size_t most);

// Writes what the socket takes without waiting: the bytes taken, 0 none yet,
// < 0 the connection failed.
long send_some(Socket s, const char* from, std::size_t size);

// Whether the other end has closed the connection (what it sent before is
// left to be read).
bool peer_closed(Socket s);

// Stops both directions, so that a thread waiting on `s` wakes at once.
void shut_socket(Socket s);
void close_socket(Socket s);

}  // namespace morvante::adcserve
