// A triggered run's captures, reading by reading, on made-up readings: the
// cases of tests/data/capture_cases.toml.
#include "recording/captures.h"
#include "table_names.h"

#include <gtest/gtest.h>

#define TOML_ENABLE_WINDOWS_COMPAT 0
#include <toml++/toml.h>

#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>
#include <vector>

namespace {

using namespace morvante::recording;
namespace schedule = morvante::schedule;
using morvante::test::row_name;

// The bytes the heap holds in use; 0 where the C library does not say.
std::size_t heap_in_use() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;  // the small blocks, and the large the heap maps apart
#else
    return 0;
#endif
}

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
        for (std::size_t i = 0; i < out.size(); ++i) {
            const schedule::Reading row = out.row(i);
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

// The cases of tests/data/capture_cases.toml, which the Python package's tests read too.
struct CaptureCase {
    std::string name;
    bench::TriggerSpec::Kind kind;
    CaptureAsk ask;
    std::vector<float> values;
    std::string written;
    std::string summary;
};

bench::TriggerSpec::Kind kind_of(const std::string& word) {
    using Kind = bench::TriggerSpec::Kind;
    return word == "above" ? Kind::above : word == "below" ? Kind::below : word == "falling" ? Kind::falling
                                                                                               : Kind::rising;
}

std::vector<CaptureCase> capture_cases() {
    static const toml::table cases = toml::parse_file(CAPTURE_CASES);
    std::vector<CaptureCase> rows;
    for (const toml::node& node : *cases["capture"].as_array()) {
        const toml::table& c = *node.as_table();
        CaptureCase row;
        row.name = c["name"].value_or(std::string());
        row.kind = kind_of(c["kind"].value_or(std::string("rising")));
        row.ask = {c["pre_trigger"].value_or(0LL), c["readings"].value_or(-1LL), c["duration_s"].value_or(-1.0),
                   c["count"].value_or(1LL), c["timeout_s"].value_or(-1.0)};
        for (const toml::node& v : *c["values"].as_array())
            row.values.push_back(static_cast<float>(v.value_or(0.0)));  // the card gives single precision
        row.written = c["written"].value_or(std::string());
        row.summary = c["summary"].value_or(std::string());
        rows.push_back(row);
    }
    return rows;
}

class CaptureTable : public testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureTable, WriteThePreTriggerReadingsTheTriggerAndTheRestFromTimeZeroAndSumThemUp) {
    const CaptureCase& c = GetParam();
    Rig rig(c.kind);
    Captures captures(rig.header, c.ask);
    EXPECT_EQ(run(captures, c.values), c.written);
    EXPECT_EQ(captures.summary(), c.summary);
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureTable, testing::ValuesIn(capture_cases()),
                         row_name<testing::TestParamInfo<CaptureCase>>);

TEST(CaptureCases, AreThere) {
    EXPECT_GE(capture_cases().size(), 8u) << CAPTURE_CASES;
}


// The pre-trigger readings a long wait holds take what a recording's rows
// would: 24 bytes a reading of two channels, not a Reading with its volts
// on the heap (about 80, and 160 of the process's memory), so that the most
// --pre-trigger allows fits in memory; and the capture the trigger then
// begins hands them on as held, not all made Readings at once. Measured as
// the heap in use before a wait of 100,000 readings, at its end, and with
// the capture's first rows in hand; the sanitizers' heaps say nothing here,
// and the test skips.
TEST(PreTriggerReadings, AreHeldInAboutTheBytesOfTheirValues) {
    constexpr long long held = 100000;
    Rig rig;
    rig.header.channels = {0, 1};
    Captures captures(rig.header, {held, 10, -1.0, 1, -1.0});
    schedule::Reading r;
    r.volts = {0.0f, 0.0f};  // never reaches the level: every reading is held
    const std::size_t before = heap_in_use();
    for (long long k = 0; k < held + 10; ++k) {
        r.index = k;
        r.elapsed_s = 0.001 * static_cast<double>(k);
        captures.take(r, {});
    }
    const std::size_t waited = heap_in_use();
    r.volts = {2.0f, 0.0f};  // through the level: the capture begins
    const Captures::Out out = captures.take(r, {});
    const std::size_t begun = heap_in_use();
    if (before == 0 && waited == 0)
        GTEST_SKIP() << "this heap does not say what it holds";
    ASSERT_TRUE(out.capture.has_value());
    EXPECT_EQ(out.size(), static_cast<std::size_t>(held) + 1);
    EXPECT_LT(static_cast<double>(waited - before) / held, 40.0) << (waited - before) << " bytes";
    EXPECT_LT(static_cast<double>(begun - before) / held, 40.0) << (begun - before) << " bytes";
}

}  // namespace
