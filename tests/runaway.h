// The one bound on what a test's fakes record: the fake platform's log and
// timeline, the fake Linux system calls, the fuzz target's scripted bus.
//
// A sound test records at most some tens of thousands of port accesses and
// clock readings (all 4096 codes of the scale: about 20,000). A fault can
// loop far longer: LitTension(channel, INT_MAX) that no longer refuses runs
// 2^31 conversions, a wait that ignores its time-out never ends, and a fake
// that kept recording would grow to tens of gigabytes before the kernel's
// out-of-memory killer ended it, taking other processes with it. Past this
// bound (some hundreds of megabytes of records, reached within seconds) the
// test program stops at once, saying so: the loop is inside the library,
// which a test cannot leave otherwise.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace morvante::test {

constexpr std::size_t most_recorded = 5'000'000;

// The name of the test under way, where the test program can tell it (a
// GoogleTest program: runaway_gtest.h); null elsewhere.
inline const char* (*name_the_test)() = nullptr;

// Stops the test program, saying what ran away. The test under way is the
// last one the test program named as it started it; abort() also lets a
// fuzzer keep the input that did it.
[[noreturn]] inline void stop_runaway(const char* what) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "\nFAILED: %s: more than %zu %s in one test: a runaway loop (a count or a time-out not kept); "
                 "the test program stops here\n",
                 name_the_test ? name_the_test() : "a test", most_recorded, what);
    std::fflush(stderr);
    std::abort();
}

// Appends `item` to `records`, or stops the test program where they are full.
template <class Records, class Item>
void record(Records& records, Item&& item, const char* what) {
    if (records.size() >= most_recorded)
        stop_runaway(what);
    records.push_back(static_cast<Item&&>(item));
}

}  // namespace morvante::test
