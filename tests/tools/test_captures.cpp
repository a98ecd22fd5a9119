// A triggered run's captures, reading by reading, on made-up readings.
#include "captures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace morvante::adcread;
namespace schedule = morvante::schedule;

struct Rig {
    Header header;
    explicit Rig(bench::TriggerSpec::Kind kind = bench::TriggerSpec::Kind::rising) {
        header.channels = {0};
        bench::TriggerSpec t;
        t.kind = kind;
        t.level = 1.0;
        header.trigger = t;
    }
};

// Feeds ch0 values one reading every 0.1 s; gives "capture" marks and the rows'
// (value @ elapsed) as text, a capture's first line as '[N]' or '[N timeout]'.
std::string run(Captures& captures, const std::vector<float>& values) {
    std::string text;
    long long k = 0;
    for (float v : values) {
        schedule::Reading r;
        r.index = k;
        r.elapsed_s = 0.1 * static_cast<double>(k++);
        r.volts = {v};
        const Captures::Out out = captures.take(r, {});
        if (out.capture)
            text += "[" + std::to_string(out.capture->number) + (out.capture->timed_out ? " timeout" : "") + "] ";
        for (const schedule::Reading& row : out.rows) {
            char cell[48];
            std::snprintf(cell, sizeof cell, "%g@%+.1f%s ", row.volts[0], row.elapsed_s, row.trigger ? "*" : "");
            text += cell;
        }
        if (captures.done()) {
            text += "| ";
            break;
        }
    }
    return text;
}

TEST(Captures, WriteThePreTriggerReadingsTheTriggerAndTheRestFromTimeZero) {
    const struct {
        const char* name;
        CaptureAsk ask;
        std::vector<float> values;
        const char* written;
    } table[] = {
        {"two before, three in all", {2, 3, -1, 1, -1}, {0, 0.2, 0.4, 0.6, 1.2, 1.4, 1.6, 1.8},
         "[1] 0.4@-0.2 0.6@-0.1 1.2@+0.0* 1.4@+0.1 1.6@+0.2 | "},
        {"a trigger before the pre-trigger readings are in is let go", {3, 2, -1, 1, -1},
         {0, 2, 0, 0, 0, 2, 2},
         "[1] 0@-0.3 0@-0.2 0@-0.1 2@+0.0* 2@+0.1 | "},
        {"two captures, the second after the signal fell again", {1, 2, -1, 2, -1},
         {0, 2, 2, 2, 0, 0, 3, 3},
         "[1] 0@-0.1 2@+0.0* 2@+0.1 [2] 0@-0.1 3@+0.0* 3@+0.1 | "},
        {"a capture by duration", {0, -1, 0.25, 1, -1}, {0, 2, 3, 4, 5},
         "[1] 2@+0.0* 3@+0.1 4@+0.2 | "},
        {"a time-out starts the capture", {1, 2, -1, 1, 0.3}, {0, 0, 0, 0, 0, 0},
         "[1 timeout] 0@-0.1 0@+0.0* 0@+0.1 | "},
        {"no trigger, no time-out: nothing", {2, 2, -1, 1, -1}, {0, 0, 0.5, 0.9}, ""},
    };
    for (const auto& row : table) {
        Rig rig;
        Captures captures(rig.header, row.ask);
        EXPECT_EQ(run(captures, row.values), row.written) << row.name;
    }
}

TEST(Captures, SummaryCountsCapturesAndRowsAndSaysWhichTimedOut) {
    Rig rig;
    Captures captures(rig.header, {0, 1, -1, 2, 0.15});
    run(captures, {0, 0, 0, 0.5, 0.5});
    EXPECT_EQ(captures.summary(), "; 2 captures of 2, 2 readings recorded; capture 1 began at the time-out: no "
                                  "trigger within 0.15 s; capture 2 began at the time-out: no trigger within 0.15 s");
    Captures none(rig.header, {0, 1, -1, 1, -1});
    EXPECT_EQ(none.summary(), "; 0 captures of 1, 0 readings recorded (no trigger came)");
}

}  // namespace
