/*
 * A fake platform for tests, shared through one static FakePlatform. The backend table sends every
 * CPU-path and driver-path port access through logged_read or logged_write. These append each
 * access to both the log and the timeline; reads take their byte from answer, and writes then go
 * to on_write when it is set. elapsed_ms goes through tick, which puts a clock step on the
 * timeline and then advances the clock. Tests reset and script the instance before the library
 * calls the backend.
 */
#include "fake_platform.h"

#include "platform/platform.h"
#include "runaway_gtest.h"


namespace morvante::fake {

std::ostream& operator<<(std::ostream& os, const Access& a) {
    return os << (a.path == Path::cpu ? "cpu " : "drv ") << (a.dir == Dir::in ? "in  " : "out ")
              << std::hex << std::showbase << a.port << " = " << int(a.value) << std::dec;
}

std::ostream& operator<<(std::ostream& os, const Step& s) {
    return s.kind == Step::clock ? os << "clock" : os << s.what;
}

const char* const timeline_words = "port accesses and clock readings";

FakePlatform& platform() {
    static FakePlatform instance;
    return instance;
}

std::uint8_t FakePlatform::answer(std::uint32_t port) {
    if (on_read) {
        // A set on_read wins only when it gives a byte; if it gives no byte, the port's script
        // still answers.
        if (auto byte = on_read(port))
            return *byte;
    }
    auto it = reads.find(port);
    if (it == reads.end() || it->second.empty())
        return 0xFF;
    const std::uint8_t byte = it->second.front();
    // The last byte stays, so a script {1, 2} answers 1, 2, 2, 2 and so on.
    if (it->second.size() > 1)
        it->second.pop_front();
    return byte;
}

std::int32_t FakePlatform::tick() {
    test::record(timeline, clock_reading(), timeline_words);
    ++clock_reads;
    // Script entries are used first. Without one, the first reading keeps clock_now, and later
    // readings add clock_step: with 0 and 1 that gives 0, 1, 2.
    if (!clock_script.empty()) {
        clock_now = clock_script.front();
        clock_script.pop_front();
    } else if (clock_reads > 1) {
        // Adding in unsigned makes overflow wrap, not undefined.
        clock_now = static_cast<std::int32_t>(static_cast<std::uint32_t>(clock_now) +
                                              static_cast<std::uint32_t>(clock_step));
    }
    return clock_now;
}

int FakePlatform::count(Dir dir, std::uint32_t port) const {
    int n = 0;
    for (const Access& a : log)
        n += (a.dir == dir && a.port == port);
    return n;
}

}  // namespace morvante::fake

namespace morvante::platform {

namespace {

using fake::Dir;
using fake::Path;

void start() {}
void stop() {}

bool direct_io_allowed() {
    auto& p = fake::platform();
    ++p.family_queries;
    return p.family_9x;
}

// Into the log and the timeline, each as long as the other allows.
void logged(const fake::Access& access) {
    auto& p = fake::platform();
    test::record(p.timeline, fake::step(access), fake::timeline_words);
    test::record(p.log, access, "port accesses");
}

std::uint8_t logged_read(Path path, std::uint32_t port) {
    auto& p = fake::platform();
    // Answer first, so the logged value is the byte returned.
    const std::uint8_t v = p.answer(port);
    logged({path, Dir::in, port, v});
    return v;
}

void logged_write(Path path, std::uint32_t port, std::uint8_t value) {
    auto& p = fake::platform();
    logged({path, Dir::out, port, value});
    if (p.on_write)
        p.on_write(port, value);
}

std::uint8_t cpu_in(std::uint16_t port) { return logged_read(Path::cpu, port); }
void cpu_out(std::uint16_t port, std::uint8_t value) { logged_write(Path::cpu, port, value); }

std::uint8_t driver_read(std::uint32_t port) { return logged_read(Path::driver, port); }
void driver_write(std::uint32_t port, std::uint8_t value) { logged_write(Path::driver, port, value); }

std::int32_t elapsed_ms() { return fake::platform().tick(); }

}  // namespace

const Backend backend = {
    .name = "fake (tests)",
    .start = start,
    .stop = stop,
    .direct_io_allowed = direct_io_allowed,
    .cpu_in = cpu_in,
    .cpu_out = cpu_out,
    .driver_read = driver_read,
    .driver_write = driver_write,
    .elapsed_ms = elapsed_ms,
};

}  // namespace morvante::platform
