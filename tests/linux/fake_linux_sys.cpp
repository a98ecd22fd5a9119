/*
 * Stands in for the Linux platform's system-call seam against one process-wide FakeSys. Each
 * function takes the fake's lock, logs the call with its thread, and answers from the kernel
 * settings a test wrote into the fake. ioperm_on adds ports to a grant set keyed by process and
 * thread, and inb and outb consult that set. An IN or OUT without its grant is therefore counted
 * as a fault and never reaches the bus. Tests call reset, set the answers they need, then read
 * calls, written and faults.
 */
#include "fake_linux_sys.h"

#include "platform/linux_sys.h"
#include "runaway_gtest.h"

#include <unistd.h>

#include <cstdio>

namespace morvante::fake {

// Indexes the names by the Sys value, so the array must keep the enum's order; SysCall{ioperm,
// 0x280, 5} prints as ioperm(0x280, 5).
std::ostream& operator<<(std::ostream& os, const SysCall& c) {
    static const char* const names[] = {"ioperm", "open", "close", "pread", "pwrite", "inb", "outb"};
    return os << names[static_cast<int>(c.call)] << "(0x" << std::hex << c.port << ", " << std::dec << c.count
              << ")";
}

// A function-local static, built on first use and shared by every thread; a forked child works on
// its own copy.
FakeSys& sys() {
    static FakeSys instance;
    return instance;
}

// Puts back the member initializers' defaults under the lock; open_descriptors returns to 0
// whether or not earlier loads closed theirs.
void FakeSys::reset() {
    std::lock_guard<std::mutex> hold(lock);
    ioperm_error = 0;
    ioperm_limit = 0x10000;
    open_result = -ENOENT;
    cap_sys_rawio = false;
    lockdown.clear();
    bus.clear();
    written.clear();
    calls.clear();
    threads.clear();
    faults = 0;
    open_descriptors = 0;
    granted.clear();
}

// Relies on record logging to calls and threads together, so entry i of threads is the thread that
// made call i.
std::vector<SysCall> FakeSys::calls_on(std::thread::id thread) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<SysCall> mine;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (threads[i] == thread)
            mine.push_back(calls[i]);
    return mine;
}

namespace {

void record(FakeSys& s, Sys call, std::uint32_t port, std::uint32_t count) {
    test::record(s.calls, SysCall{call, port, count}, "system calls");
    test::record(s.threads, std::this_thread::get_id(), "system calls");
}

// operator[] makes an empty set for a process and thread not seen before, so a new thread, or a
// forked child with its own pid, starts with no ports granted.
std::set<std::uint32_t>& my_grant(FakeSys& s) {
    return s.granted[{getpid(), std::this_thread::get_id()}];
}

// A port the test never set reads 0xFF.
std::uint8_t bus_read(FakeSys& s, std::uint32_t port) {
    const auto it = s.bus.find(port);
    return it == s.bus.end() ? 0xFF : it->second;
}

}  // namespace

}  // namespace morvante::fake

namespace morvante::platform::linux_sys {

using fake::Sys;

int ioperm_on(std::uint32_t from, std::uint32_t count) {
    auto& s = fake::sys();
    std::lock_guard<std::mutex> hold(s.lock);
    fake::record(s, Sys::ioperm, from, count);
    if (s.ioperm_error != 0)
        return s.ioperm_error;
    // With ioperm_limit 0x400, ioperm_on(0x1234, 1) gives EINVAL because 0x1235 > 0x400; a range
    // ending exactly at the limit is granted.
    if (from + count > s.ioperm_limit)
        return EINVAL;
    for (std::uint32_t p = from; p < from + count; ++p)
        fake::my_grant(s).insert(p);
    return 0;
}

int open_dev_port() {
    auto& s = fake::sys();
    std::lock_guard<std::mutex> hold(s.lock);
    fake::record(s, Sys::open, 0, 0);
    // Counts only a successful open; a -errno result leaves the count as it was.
    s.open_descriptors += s.open_result >= 0;
    return s.open_result;
}

void close_fd(int fd) {
    auto& s = fake::sys();
    std::lock_guard<std::mutex> hold(s.lock);
    fake::record(s, Sys::close, 0, 0);
    s.open_descriptors -= fd == s.open_result;
}

bool pread_byte(int fd, std::uint32_t port, std::uint8_t& byte) {
    auto& s = fake::sys();
    std::lock_guard<std::mutex> hold(s.lock);
    fake::record(s, Sys::pread, port, 1);
    if (fd != fake::dev_port_fd || port > 0xFFFF)  // /dev/port ends after port 0xFFFF
        return false;
    byte = fake::bus_read(s, port);
    return true;
}

bool pwrite_byte(int fd, std::uint32_t port, std::uint8_t byte) {
    auto& s = fake::sys();
    std::lock_guard<std::mutex> hold(s.lock);
    fake::record(s, Sys::pwrite, port, 1);
    if (fd != fake::dev_port_fd || port > 0xFFFF)
        return false;
    test::record(s.written, std::pair<std::uint32_t, std::uint8_t>{port, byte}, "bytes written");
    return true;
}

std::uint8_t inb(std::uint16_t port) {
    auto& s = fake::sys();
    std::lock_guard<std::mutex> hold(s.lock);
    fake::record(s, Sys::inb, port, 1);
    // Counts the fault instead of touching the bus, and reads 0xFF as an unset port would.
    if (!fake::my_grant(s).count(port)) {
        ++s.faults;
        return 0xFF;
    }
    return fake::bus_read(s, port);
}

void outb(std::uint16_t port, std::uint8_t value) {
    auto& s = fake::sys();
    std::lock_guard<std::mutex> hold(s.lock);
    fake::record(s, Sys::outb, port, 1);
    if (!fake::my_grant(s).count(port)) {
        ++s.faults;
        return;
    }
    test::record(s.written, std::pair<std::uint32_t, std::uint8_t>{port, value}, "bytes written");
}

bool has_cap_sys_rawio() { return fake::sys().cap_sys_rawio; }

void lockdown_mode(char* out, std::size_t size) {
    std::snprintf(out, size, "%s", fake::sys().lockdown.c_str());
}

}  // namespace morvante::platform::linux_sys
