// A platform for tests: a family switch (may the library run IN/OUT itself,
// as on 95/98/Me, or must it call the driver, as on NT), a log of every port
// access, a count of family queries, a scripted clock, a timeline of the
// accesses and clock readings in the order they came, and a bus whose
// answers the test sets.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <vector>

namespace morvante::fake {

enum class Path { cpu, driver };
enum class Dir { in, out };

struct Access {
    Path path;
    Dir dir;
    std::uint32_t port;
    std::uint8_t value;
    bool operator==(const Access& o) const {
        return path == o.path && dir == o.dir && port == o.port && value == o.value;
    }
};
std::ostream& operator<<(std::ostream& os, const Access& a);

using Log = std::vector<Access>;

// One thing the library asked of the platform: a port access, or a reading
// of the clock. A wait's passes must each read the clock before the status
// port, which only the order of the two shows.
struct Step {
    enum Kind { access, clock } kind;
    Access what;  // for an access
    bool operator==(const Step& o) const { return kind == o.kind && (kind == clock || what == o.what); }
};
std::ostream& operator<<(std::ostream& os, const Step& s);

using Timeline = std::vector<Step>;

struct FakePlatform {
    bool family_9x = false;  // false: the NT family's driver path
    int family_queries = 0;
    Log log;
    Timeline timeline;  // the log, with every clock reading in its place

    // Bus: a read pops the port's script, keeping the last byte once one is
    // left; an unscripted port floats (0xFF). `on_read` / `on_write`, when
    // set, model a card instead and take precedence.
    std::map<std::uint32_t, std::deque<std::uint8_t>> reads;
    std::function<std::optional<std::uint8_t>(std::uint32_t port)> on_read;
    std::function<void(std::uint32_t port, std::uint8_t value)> on_write;

    // Clock: the scripted readings first, then last + step per reading.
    std::deque<std::int32_t> clock_script;
    std::int32_t clock_now = 0;
    std::int32_t clock_step = 1;
    int clock_reads = 0;

    // A loop that runs away (a wait that ignores its time-out, a count not
    // kept) stops the test program once the timeline holds
    // test::most_recorded entries (runaway.h).

    void reset() { *this = FakePlatform{}; }
    void script(std::uint32_t port, std::initializer_list<std::uint8_t> bytes) {
        reads[port].assign(bytes.begin(), bytes.end());
    }
    void set_family_9x(bool is_9x) { family_9x = is_9x; }
    std::uint8_t answer(std::uint32_t port);
    std::int32_t tick();
    int count(Dir dir, std::uint32_t port) const;
};

FakePlatform& platform();

// What the timeline holds, for the message of a runaway loop.
extern const char* const timeline_words;

// Log entries, for building expected logs and timelines.
inline Access in(Path p, std::uint32_t port, std::uint8_t v) { return {p, Dir::in, port, v}; }
inline Access out(Path p, std::uint32_t port, std::uint8_t v) { return {p, Dir::out, port, v}; }
inline Step step(const Access& a) { return {Step::access, a}; }
inline Step clock_reading() { return {Step::clock, {}}; }

}  // namespace morvante::fake
