// adcread's schedule on a scripted clock, and the three output forms.
#include "recording/formats.h"
#include "common/schedule.h"
#include "table_names.h"

#include <gtest/gtest.h>

// Defined before the include so toml++ sees it; it turns off the library's Windows string
// compatibility.
#define TOML_ENABLE_WINDOWS_COMPAT 0
#include <toml++/toml.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morvante::recording {
namespace {

using morvante::test::row_name;

// Time moves only when the run waits, when a reading takes its time, or once,
// right after the run starts, when the process is held off.
class ScriptedClock : public schedule::Clock {
public:
    // Counts every look at the clock; on look number held_off_at the time jumps by held_off_s
    // once, as a process held off between two looks would see.
    double now_s() override {
        if (++calls == held_off_at)
            t += held_off_s;
        return t;
    }
    // Same as the plain scripted clock: a wait that meets stop_during_wait raises the stop and
    // returns without moving time; otherwise time jumps to a target not yet passed, unless stop is
    // set.
    void wait_until(double target, const std::atomic<int>& stop) override {
        if (stop_during_wait) {
            stop_flag = 1;
            return;
        }
        if (!stop && target > t)
            t = target;
    }
    double t = 100.0;  // any origin
    double held_off_s = 0.0;
    // The default 2 puts the hold-off right after the run's first look at the clock; with
    // held_off_s at 0 nothing moves.
    int held_off_at = 2;  // the look at the clock that the process is held off before
    int calls = 0;
    bool stop_during_wait = false;
    std::atomic<int> stop_flag{0};
};

// ---- The schedule: the cases that the Python package's tests read too ------------

struct ScheduleCase {
    std::string name;
    double interval_s;
    long long readings;  // -1: no limit
    double duration_s;   // -1: none
    // How long each reading takes, in order; the last entry repeats for all later readings.
    std::vector<double> cost_s;
    // Jump added to the clock on its second look, from the default held_off_at.
    double held_off_s;
    std::vector<double> taken_at;
    // Expected readings that fell due but were never taken, and readings taken after their due
    // time.
    long long skipped, late;
    // Expected largest lateness of any taken reading, in seconds.
    double worst_late_s;
};

// Splits whitespace-separated numbers into doubles, stopping at the first token that fails to
// parse; an empty cell gives an empty vector.
std::vector<double> numbers(const std::string& text) {
    std::vector<double> values;
    std::istringstream in(text);
    for (double v; in >> v;)
        values.push_back(v);
    return values;
}

// Reads the shared case file as rows of ten cells split on '|', each trimmed of spaces at both
// ends; blank lines and lines starting with '#' are skipped, and so is any row with another count
// of cells.
std::vector<ScheduleCase> schedule_cases() {
    std::vector<ScheduleCase> cases;
    std::ifstream in(SCHEDULE_CASES);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, '|');)
            cells.push_back(cell.substr(cell.find_first_not_of(' '), cell.find_last_not_of(' ') - cell.find_first_not_of(' ') + 1));
        if (cells.size() != 10)
            continue;
        // A lone '-' stands for no limit or no duration and becomes -1; readings goes through the
        // same double and is then cast to long long.
        auto or_none = [](const std::string& cell) { return cell == "-" ? -1.0 : std::stod(cell); };
        // Cells in order: name, interval, readings, duration, costs, hold-off, taken times,
        // skipped, late, worst lateness.
        cases.push_back({cells[0], std::stod(cells[1]), static_cast<long long>(or_none(cells[2])), or_none(cells[3]),
                         numbers(cells[4]), std::stod(cells[5]), numbers(cells[6]), std::stoll(cells[7]),
                         std::stoll(cells[8]), std::stod(cells[9])});
    }
    return cases;
}

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, TakesReadingKAtStartPlusKIntervalsOrSkipsIt) {
    const ScheduleCase& c = GetParam();
    ScriptedClock clock;
    clock.held_off_s = c.held_off_s;
    schedule::Plan plan;
    plan.channels = {0};
    plan.interval_s = c.interval_s;
    plan.readings = c.readings;
    plan.duration_s = c.duration_s;
    std::size_t n = 0;
    std::vector<double> taken_at;
    const schedule::Totals totals = schedule::run_schedule(
        plan, clock,
        [&](int) {
            // Clamped index, as in the cost list: a one-entry cost_s makes every reading take the
            // same time.
            clock.t += c.cost_s[std::min(n++, c.cost_s.size() - 1)];
            return 1.0f;
        },
        [&](const schedule::Reading& r, const schedule::Totals&) {
            taken_at.push_back(r.elapsed_s);
            return true;
        },
        clock.stop_flag);
    ASSERT_EQ(taken_at.size(), c.taken_at.size());
    for (std::size_t i = 0; i < taken_at.size(); ++i)
        EXPECT_NEAR(taken_at[i], c.taken_at[i], 1e-9) << "reading " << i;
    EXPECT_EQ(totals.taken, static_cast<long long>(c.taken_at.size()));
    EXPECT_EQ(totals.skipped, c.skipped);
    EXPECT_EQ(totals.late, c.late);
    EXPECT_NEAR(totals.worst_late_s, c.worst_late_s, 1e-9);
    EXPECT_FALSE(totals.interrupted || totals.output_failed);
}

// The cases are read once when the suite is registered; each case's name from the file is turned
// into a test name.
INSTANTIATE_TEST_SUITE_P(Cases, Schedule, ::testing::ValuesIn(schedule_cases()),
                         [](const auto& info) { return morvante::test::test_name(info.param.name); });

TEST(Schedule, CasesAreThere) {
    // An unreadable or missing case file gives an empty list and so no parameterised tests at all;
    // this test fails instead, naming the path.
    EXPECT_GE(schedule_cases().size(), 10u) << SCHEDULE_CASES;
}

TEST(Recording, AHundredThousandReadingsAtATenthOfASecondDoNotDrift) {
    // 0.1 is not exact in binary: a running sum of intervals drifts, k x 0.1 does not.
    ScriptedClock clock;
    schedule::Plan plan;
    plan.interval_s = 0.1;
    plan.readings = 100000;
    double last = 0;
    schedule::run_schedule(plan, clock, [](int) { return 1.0f; },
           [&](const schedule::Reading& r, const schedule::Totals&) {
               last = r.elapsed_s;
               return true;
           },
           clock.stop_flag);
    // Exact equality: reading k's elapsed time must equal k × 0.1 as one product, which
    // accumulating 0.1 step by step would not reproduce.
    EXPECT_EQ(last, 99999 * 0.1);
}

TEST(Recording, CountsReadingsWithoutAValueAndGoesOn) {
    ScriptedClock clock;
    schedule::Plan plan;
    plan.interval_s = 0;
    plan.readings = 4;
    std::vector<std::vector<float>> rows;
    // Trace, assuming channels 0 then 1 per reading: channel 1 gets calls 1, 3, 5, 7, and only
    // calls 1 and 7, of readings 0 and 3, leave remainder 1 mod 3.
    int call = 0;  // channel 1 of readings 0 and 3 has no value
    const schedule::Totals totals = schedule::run_schedule(plan, clock, [&](int channel) { return (call++ % 3 == 1 && channel) ? NAN : 2.0f; },
                                 [&](const schedule::Reading& r, const schedule::Totals&) {
                                     rows.push_back(r.volts);
                                     return true;
                                 },
                                 clock.stop_flag);
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_EQ(totals.without_value, 2);
    EXPECT_TRUE(std::isnan(rows[0][1]) && std::isnan(rows[3][1]));
    EXPECT_EQ(rows[1], (std::vector<float>{2.0f, 2.0f}));
}

TEST(Recording, StopsWhenTheOutputRefusesAReading) {
    ScriptedClock clock;
    schedule::Plan plan;
    plan.readings = -1;
    int emitted = 0;
    const schedule::Totals totals = schedule::run_schedule(plan, clock, [](int) { return 1.0f; },
                                 [&](const schedule::Reading&, const schedule::Totals&) { return ++emitted < 3; }, clock.stop_flag);
    EXPECT_EQ(emitted, 3);
    // The refused third reading is emitted but not counted among those taken.
    EXPECT_EQ(totals.taken, 2) << "only the readings the output took";
    EXPECT_TRUE(totals.output_failed);
    EXPECT_FALSE(totals.interrupted);
}

TEST(Recording, StopEndsTheRunAfterTheCurrentReading) {
    ScriptedClock clock;
    schedule::Plan plan;
    plan.readings = -1;
    plan.interval_s = 1;
    int emitted = 0;
    const schedule::Totals totals = schedule::run_schedule(plan, clock, [](int) { return 1.0f; },
                                 [&](const schedule::Reading&, const schedule::Totals&) {
                                     // Raised inside emit, so the stop is seen after reading 5 is
                                     // written and before any wait for reading 6.
                                     if (++emitted == 5)
                                         clock.stop_flag = 1;  // Ctrl-C during reading 5
                                     return true;
                                 },
                                 clock.stop_flag);
    EXPECT_EQ(emitted, 5);
    EXPECT_TRUE(totals.interrupted);
}

TEST(Recording, StopWhileWaitingTakesNoFurtherReading) {
    ScriptedClock clock;
    clock.stop_during_wait = true;
    schedule::Plan plan;
    plan.readings = 10;
    int emitted = 0;
    const schedule::Totals totals = schedule::run_schedule(plan, clock, [](int) { return 1.0f; },
                                 [&](const schedule::Reading&, const schedule::Totals&) { return ++emitted > 0; }, clock.stop_flag);
    EXPECT_EQ(emitted, 1) << "reading 0 is due at once; the wait for reading 1 is cut short";
    EXPECT_TRUE(totals.interrupted);
}

TEST(Recording, EmitSeesTheTotalsSoFar) {
    ScriptedClock clock;
    schedule::Plan plan;
    plan.interval_s = 1;
    plan.readings = 6;
    std::size_t n = 0;
    std::vector<long long> taken, skipped;
    schedule::run_schedule(plan, clock,
           [&](int) {
               // Reading 0 costs 3.5 s and each later one 0.1 s, so reading 0 ends past the due
               // times 1, 2 and 3.
               clock.t += n++ == 0 ? 3.5 : 0.1;  // a stall in the first reading
               return 1.0f;
           },
           [&](const schedule::Reading&, const schedule::Totals& so_far) {
               taken.push_back(so_far.taken);
               skipped.push_back(so_far.skipped);
               return true;
           },
           clock.stop_flag);
    // Each emit sees taken already counting the reading being emitted; the three readings due at
    // 1, 2 and 3 are counted as skipped before the second emit, making 3 taken and 3 skipped for
    // the 6 planned.
    EXPECT_EQ(taken, (std::vector<long long>{1, 2, 3}));
    EXPECT_EQ(skipped, (std::vector<long long>{0, 3, 3}));
}

// ---- A reader that shares the card: each reading stamped when it was taken ----

// The reader gives the time the card began each reading: `wait_s` after it
// was asked for (the card busy with another client's), then `cost_s` to take.
// The reading's time, its lateness and the end of a duration all count from
// that time; the run's time zero is its first reading's.
struct StampedCase {
    const char* name;
    double interval_s;
    long long readings;  // -1: no limit
    double duration_s;   // -1: none
    std::vector<double> wait_s;  // in order; the last repeats
    double cost_s;
    std::vector<double> taken_at;
    long long skipped, late;
    double worst_late_s;
};

// Trace of the third case: reading 0 begins at 0; reading 1, due at 1, waits 2.5 s and begins at
// 3.5, late by 2.5; the due times 2 and 3 have passed, so 2 are skipped, and readings at 4 and 5
// bring the taken to 4. In the fourth case reading 2 begins at 2.6, past the 2.5 s duration, so it
// is dropped and counted as skipped.
const StampedCase stamped_cases[] = {
    {"a reading that waits is stamped when taken and late by its wait", 1, 4, -1, {0, 0.3, 0}, 0.1,
     {0, 1.3, 2, 3}, 0, 1, 0.3},
    {"the first reading's wait moves the time zero", 1, 3, -1, {0.5, 0}, 0.1, {0, 1, 2}, 0, 0, 0},
    {"a wait past the next reading's time skips what fell due", 1, 6, -1, {0, 2.5, 0}, 0.1,
     {0, 3.5, 4, 5}, 2, 1, 2.5},
    {"a reading that waited past the end is not kept", 1, -1, 2.5, {0, 0, 0.6}, 0.1, {0, 1}, 1, 0, 0},
    {"back to back, each reading at its own time", 0, 3, -1, {0, 0.2}, 0.1, {0, 0.3, 0.6}, 0, 0, 0},
    {"no wait: as the per-channel form", 1, 3, -1, {0}, 0.1, {0, 1, 2}, 0, 0, 0},
};

class Stamped : public ::testing::TestWithParam<StampedCase> {};

TEST_P(Stamped, TakesEachReadingsTimeFromTheReader) {
    const StampedCase& c = GetParam();
    ScriptedClock clock;
    schedule::Plan plan;
    // Channels in an order other than ascending, so the test would show a run that reorders the
    // reader's values.
    plan.channels = {1, 0};
    plan.interval_s = c.interval_s;
    plan.readings = c.readings;
    plan.duration_s = c.duration_s;
    std::size_t n = 0;
    double zero = -1;
    std::vector<double> taken_at;
    const schedule::Totals totals = schedule::run_schedule(
        plan, clock,
        [&](std::vector<float>& volts) {
            clock.t += c.wait_s[std::min(n++, c.wait_s.size() - 1)];
            const double began = clock.t;
            // Records the first reading's begin time, which the run must use as its time zero; the
            // check on seconds below measures from it.
            if (zero < 0)
                zero = began;
            clock.t += c.cost_s;
            volts = {-2.5f, 1.25f};
            return began;
        },
        [&](const schedule::Reading& r, const schedule::Totals&) {
            // The reader's values must reach the output unchanged and in the reader's order.
            EXPECT_EQ(r.volts, (std::vector<float>{-2.5f, 1.25f}));
            taken_at.push_back(r.elapsed_s);
            return true;
        },
        clock.stop_flag);
    ASSERT_EQ(taken_at.size(), c.taken_at.size());
    for (std::size_t i = 0; i < taken_at.size(); ++i)
        EXPECT_NEAR(taken_at[i], c.taken_at[i], 1e-9) << "reading " << i;
    EXPECT_EQ(totals.taken, static_cast<long long>(c.taken_at.size()));
    EXPECT_EQ(totals.skipped, c.skipped);
    EXPECT_EQ(totals.late, c.late);
    EXPECT_NEAR(totals.worst_late_s, c.worst_late_s, 1e-9);
    // Total seconds run from the first reading's begin time to the clock after the last reading's
    // cost.
    EXPECT_NEAR(totals.seconds, clock.t - zero, 1e-9) << "from the first reading's time to the end of the last";
}

INSTANTIATE_TEST_SUITE_P(Table, Stamped, ::testing::ValuesIn(stamped_cases), row_name<::testing::TestParamInfo<StampedCase>>);

// ---- Output forms ---------------------------------------------------------------

struct FormatCase {
    const char* name;
    Format format;
    std::vector<int> channels;
    bool simulated;
    // For CSV, the summary line is left out here and added by the test; JSON lines carry their
    // summary record in this text.
    const char* text;  // all but the CSV's summary line
};

// The summary the totals set in the test below must produce: 0.0125 s of worst lateness prints as
// 12.5 ms.
const char* const csv_end = "# summary: 2 readings taken, 1 skipped, 1 late (worst 12.5 ms), 1 without a value, in 1.5 s";

// Real and simulated cards differ in the CSV card comment, the JSON header's simulated field and
// the table's trailing note; the table form adds nothing at the end.
const FormatCase format_cases[] = {
    {"csv, both channels", Format::csv, {0, 1}, false,
     "# adcread 9.9.9\n# card: the real card's library\n# library: /lib/libmorvanteportio.so\n"
     "# start: 2026-12-11T16:11:11.250000Z\n# conversions per reading: 10\n# interval: 0.5 s\n# unit: V\n"
     "time_utc,elapsed_s,ch0_V,ch1_V\n"
     "2026-12-11T16:11:11.250000Z,0.000000,1.24936008,-3.30036116\n"
     "2026-12-11T16:11:11.750125Z,0.500125,nan,-5.12125063\n"},
    {"csv, channel 1 only", Format::csv, {1}, false,
     "# adcread 9.9.9\n# card: the real card's library\n# library: /lib/libmorvanteportio.so\n"
     "# start: 2026-12-11T16:11:11.250000Z\n# conversions per reading: 10\n# interval: 0.5 s\n# unit: V\n"
     "time_utc,elapsed_s,ch1_V\n"
     "2026-12-11T16:11:11.250000Z,0.000000,1.24936008\n"
     "2026-12-11T16:11:11.750125Z,0.500125,nan\n"},
    {"csv, simulated card", Format::csv, {1}, true,
     "# adcread 9.9.9\n# card: SIMULATED (the simulated card answered, not a real one)\n"
     "# library: /lib/libmorvanteportio.so\n"
     "# start: 2026-12-11T16:11:11.250000Z\n# conversions per reading: 10\n# interval: 0.5 s\n# unit: V\n"
     "time_utc,elapsed_s,ch1_V\n"
     "2026-12-11T16:11:11.250000Z,0.000000,1.24936008\n"
     "2026-12-11T16:11:11.750125Z,0.500125,nan\n"},
    {"json lines", Format::jsonl, {0, 1}, false,
     "{\"adcread\": \"9.9.9\", \"simulated\": false, \"library\": \"/lib/libmorvanteportio.so\", "
     "\"start\": \"2026-12-11T16:11:11.250000Z\", "
     "\"conversions_per_reading\": 10, \"interval_s\": 0.5, \"unit\": \"V\", \"channels\": [0, 1]}\n"
     "{\"time_utc\": \"2026-12-11T16:11:11.250000Z\", \"elapsed_s\": 0.000000, \"ch0_V\": 1.24936008, \"ch1_V\": -3.30036116}\n"
     "{\"time_utc\": \"2026-12-11T16:11:11.750125Z\", \"elapsed_s\": 0.500125, \"ch0_V\": null, \"ch1_V\": -5.12125063}\n"
     "{\"summary\": {\"taken\": 2, \"skipped\": 1, \"late\": 1, \"worst_late_s\": 0.012500, \"without_value\": 1, "
     "\"seconds\": 1.500000, \"stopped_by_ctrl_c\": false, \"stopped_by\": null}}\n"},
    {"json lines, simulated card", Format::jsonl, {1}, true,
     "{\"adcread\": \"9.9.9\", \"simulated\": true, \"library\": \"/lib/libmorvanteportio.so\", "
     "\"start\": \"2026-12-11T16:11:11.250000Z\", "
     "\"conversions_per_reading\": 10, \"interval_s\": 0.5, \"unit\": \"V\", \"channels\": [1]}\n"
     "{\"time_utc\": \"2026-12-11T16:11:11.250000Z\", \"elapsed_s\": 0.000000, \"ch1_V\": 1.24936008}\n"
     "{\"time_utc\": \"2026-12-11T16:11:11.750125Z\", \"elapsed_s\": 0.500125, \"ch1_V\": null}\n"
     "{\"summary\": {\"taken\": 2, \"skipped\": 1, \"late\": 1, \"worst_late_s\": 0.012500, \"without_value\": 1, "
     "\"seconds\": 1.500000, \"stopped_by_ctrl_c\": false, \"stopped_by\": null}}\n"},
    {"table", Format::table, {0, 1}, false,
     "time (UTC)                  elapsed (s)     ch0 (V)     ch1 (V)\n"
     "2026-12-11T16:11:11.250000Z       0.000     +1.2494     -3.3004\n"
     "2026-12-11T16:11:11.750125Z       0.500           -     -5.1213\n"},
    {"table, simulated card", Format::table, {0, 1}, true,
     "time (UTC)                  elapsed (s)     ch0 (V)     ch1 (V)   SIMULATED card\n"
     "2026-12-11T16:11:11.250000Z       0.000     +1.2494     -3.3004\n"
     "2026-12-11T16:11:11.750125Z       0.500           -     -5.1213\n"},
};

class Forms : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Forms, WriteTheHeaderAndEachReading) {
    const FormatCase& c = GetParam();
    Header header;
    header.program_version = "9.9.9";
    header.library_path = "/lib/libmorvanteportio.so";
    header.start = std::chrono::system_clock::time_point(std::chrono::microseconds(1797005471250000));
    header.count = 10;
    header.interval_s = 0.5;
    header.channels = c.channels;
    // Drives the card line of CSV, the simulated field of JSON lines and the note in the table
    // heading.
    header.simulated = c.simulated;
    schedule::Reading first, second;
    // first keeps its default index and elapsed_s of zero; second's elapsed is added to the start
    // to give its printed time.
    first.volts = {1.24936008f, -3.30036116f};
    second.index = 1;
    second.elapsed_s = 0.500125;
    // NaN marks a reading without a value: nan in CSV, null in JSON lines, - in the table.
    second.volts = {NAN, -5.121250629425049f};
    // Values pair with header.channels by position, so a one-channel case gets one value per
    // reading.
    if (c.channels.size() == 1) {
        first.volts = {1.24936008f};
        second.volts = {NAN};
    }
    const auto writer = make_writer(c.format);
    // Each writer call returns its text rather than writing it, so the whole recording can be
    // compared as one string.
    std::string text = writer->begin(header) + writer->reading(header, first) + writer->reading(header, second);
    schedule::Totals totals;
    totals.taken = 2;
    totals.skipped = 1;
    totals.late = 1;
    totals.worst_late_s = 0.0125;
    totals.without_value = 1;
    totals.seconds = 1.5;
    text += writer->end(header, totals);
    // A simulated card adds its note to the end of the CSV summary line.
    const std::string summary = std::string(csv_end) + (c.simulated ? "; SIMULATED card\n" : "\n");
    EXPECT_EQ(text, std::string(c.text) + (c.format == Format::csv ? summary : ""));
}

INSTANTIATE_TEST_SUITE_P(Table, Forms, ::testing::ValuesIn(format_cases), row_name<::testing::TestParamInfo<FormatCase>>);

TEST(UtcText, CarriesMicrosecondsAcrossSecondsAndDays) {
    const auto epoch = std::chrono::system_clock::time_point();
    EXPECT_EQ(utc_text(epoch, 0), "1970-01-01T00:00:00.000000Z");
    // 86399.9999995 s rounds up to the next microsecond, and the carry crosses into the next day.
    EXPECT_EQ(utc_text(epoch, 86399.9999995), "1970-01-02T00:00:00.000000Z");
    EXPECT_EQ(utc_text(epoch + std::chrono::microseconds(999999), 0.000001), "1970-01-01T00:00:01.000000Z");
}

TEST(UtcTime, ReadsBackWhatUtcTextWrote) {
    const auto epoch = std::chrono::system_clock::time_point();
    // A leap day and a century year that is not a leap year test the date arithmetic both ways.
    for (const double seconds : {0.0, 1.5, 86399.999999, 951782400.25 /* 2000-02-29 */, 1797005471.250000,
                                 4107542400.0 /* 2100-03-01 */}) {
        const std::string text = utc_text(epoch, seconds);
        std::chrono::system_clock::time_point back;
        ASSERT_TRUE(utc_time(text, back)) << text;
        // Round trip: reading the text back and printing it again must give the same text.
        EXPECT_EQ(utc_text(back, 0), text);
    }
    std::chrono::system_clock::time_point ignored;
    // Rejected inputs: empty, date only, no microseconds, month 13, trailing text, and a non-digit
    // in the year.
    for (const char* text : {"", "2026-12-11", "2026-12-11T16:11:11Z", "2026-13-11T16:11:11.000000Z",
                             "2026-12-11T16:11:11.000000Z trailing", "x026-12-11T16:11:11.000000Z"})
        EXPECT_FALSE(utc_time(text, ignored)) << "'" << text << "'";
}

// The cases of tests/data/summary_cases.toml, which the Python package's tests read too.
struct SummaryCase {
    std::string name;
    schedule::Totals totals;
    bool simulated, shared;
    std::string captures;
    std::string summary;
};

std::vector<SummaryCase> summary_cases() {
    // Each entry of the file's summary array is one case.
    const toml::table cases = toml::parse_file(SUMMARY_CASES);
    std::vector<SummaryCase> rows;
    // Missing keys fall back to zero, false or an empty string.
    for (const toml::node& node : *cases["summary"].as_array()) {
        const toml::table& c = *node.as_table();
        SummaryCase row;
        row.name = c["name"].value_or(std::string());
        row.totals.taken = c["taken"].value_or(0LL);
        row.totals.skipped = c["skipped"].value_or(0LL);
        row.totals.late = c["late"].value_or(0LL);
        row.totals.worst_late_s = c["worst_late_s"].value_or(0.0);
        row.totals.without_value = c["without_value"].value_or(0LL);
        row.totals.seconds = c["seconds"].value_or(0.0);
        // Any stopped_by key marks the run as interrupted, whatever its value.
        row.totals.interrupted = c.contains("stopped_by");
        row.totals.stopped_by = c["stopped_by"].value_or(std::string());
        row.simulated = c["simulated"].value_or(false);
        row.shared = c["shared"].value_or(false);
        row.captures = c["captures"].value_or(std::string());
        row.summary = c["summary"].value_or(std::string());
        rows.push_back(row);
    }
    return rows;
}

class Summary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, CountsEverythingAndSaysWhatStoppedItAndWhichCard) {
    const SummaryCase& c = GetParam();
    Header header;
    header.simulated = c.simulated;
    header.shared = c.shared;
    header.captures = c.captures;
    // Only the card and capture fields of the header are set; summary_text must take the rest from
    // the totals.
    EXPECT_EQ(summary_text(c.totals, header), c.summary);
}

INSTANTIATE_TEST_SUITE_P(Table, Summary, ::testing::ValuesIn(summary_cases()),
                         row_name<::testing::TestParamInfo<SummaryCase>>);

// A triggered run names every capture that began at its time-out: over many
// captures the words run to kilobytes, and the summary (the recording's last
// line) keeps them whole, and what comes after them.
TEST(Summary, KeepsTheCapturesWordsWholeHoweverLong) {
    schedule::Totals totals;
    totals.taken = 100;
    Header header;
    header.simulated = true;
    // Builds about a hundred clauses of capture text, kilobytes in all, to check that nothing is
    // cut off.
    header.captures = "; 100 captures of 100, 100 readings recorded";
    for (int n = 1; n <= 100; ++n)
        header.captures += "; capture " + std::to_string(n) + " began at the time-out: no trigger within 0.5 s";
    // The expected text shows the order: the counts, then the captures text as given, then the
    // simulated card's note last; zero lateness and zero seconds print with one decimal.
    EXPECT_EQ(summary_text(totals, header),
              "100 readings taken, 0 skipped, 0 late (worst 0.0 ms), 0 without a value, in 0.0 s" + header.captures +
                  "; SIMULATED card");
}

// Held off 5 ms between the run's start and the moment its first reading is
// taken (the fourth look at the clock): that reading is the run's start,
// never late, and the next come on their times.
// Three readings a second apart on `clock`: when each was taken, and the count.
schedule::Totals three_a_second_apart(ScriptedClock& clock, std::vector<double>& taken) {
    // One channel, three readings due at 0, 1 and 2 s after the first; the emitted elapsed times
    // go into taken.
    schedule::Plan plan;
    plan.channels = {0};
    plan.interval_s = 1.0;
    plan.readings = 3;
    return schedule::run_schedule(
        plan, clock, [](int) { return 1.0f; },
        [&](const schedule::Reading& r, const schedule::Totals&) {
            taken.push_back(r.elapsed_s);
            return true;
        },
        clock.stop_flag);
}

TEST(Schedule, TheFirstReadingIsNeverLateHoweverLongTheProcessIsHeldOffBeforeIt) {
    ScriptedClock clock;
    clock.held_off_s = 0.005;
    // The 5 ms jump comes on the fourth look at the clock, which the expected values put after the
    // start and before the first reading is stamped.
    clock.held_off_at = 4;
    std::vector<double> taken;
    const schedule::Totals totals = three_a_second_apart(clock, taken);
    ASSERT_EQ(taken.size(), 3u);
    // The first reading reports 0.005 s, yet the later ones keep their times 1.0 and 2.0 and none
    // counts as late.
    EXPECT_NEAR(taken[0], 0.005, 1e-9);
    EXPECT_NEAR(taken[1], 1.0, 1e-9);
    EXPECT_NEAR(taken[2], 2.0, 1e-9);
    EXPECT_EQ(totals.late, 0);
    EXPECT_EQ(totals.worst_late_s, 0.0);
    EXPECT_EQ(totals.skipped, 0);
}

// Held off 2.5 s between reading the start and looking at the clock again
// (the third look), more than an interval: the first reading is still taken,
// as the run's start, and what fell due after it is skipped.
TEST(Schedule, TheFirstReadingIsNeverSkipped) {
    ScriptedClock clock;
    clock.held_off_s = 2.5;
    // The 2.5 s jump on the third look puts the first reading past the due times 1 and 2.
    clock.held_off_at = 3;
    std::vector<double> taken;
    const schedule::Totals totals = three_a_second_apart(clock, taken);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_NEAR(taken[0], 2.5, 1e-9);
    // With three planned, one taken plus these two skipped accounts for all of them, and the one
    // taken is not late.
    EXPECT_EQ(totals.skipped, 2);
    EXPECT_EQ(totals.late, 0);
}

// Intervals far shorter than a conversion (a SCPI client may set 1e-300 s):
// the run takes its readings back to back, skips what fell due between them,
// and ends, by its duration or where the count of intervals runs out, never
// looping on a count past what a whole number holds.
struct TinyCase {
    const char* name;
    double interval_s;
    long long readings;
    double duration_s;
};

// In the last three cases, elapsed time divided by the interval runs far past the range of long
// long; 4.9e-324 is the smallest positive double.
const TinyCase tiny_cases[] = {
    {"a nanosecond for half a second", 1e-9, -1, 0.5},
    {"1e-300 s for half a second", 1e-300, -1, 0.5},
    {"1e-300 s for a billion seconds", 1e-300, -1, 1e9},
    {"1e-300 s, ten readings", 1e-300, 10, -1},
    {"the smallest double, a thousand readings", 4.9e-324, 1000, -1},
};

class TinyIntervals : public ::testing::TestWithParam<TinyCase> {};

TEST_P(TinyIntervals, EndAndCountWhatTheyTookAndSkipped) {
    const TinyCase& c = GetParam();
    ScriptedClock clock;
    schedule::Plan plan;
    plan.channels = {0};
    plan.interval_s = c.interval_s;
    plan.readings = c.readings;
    plan.duration_s = c.duration_s;
    long long taken = 0;
    const schedule::Totals totals = schedule::run_schedule(
        plan, clock, [](int) { return 1.0f; },
        [&](const schedule::Reading&, const schedule::Totals&) {
            // Each reading costs 0.1 s of scripted time, so between two readings millions of tiny
            // intervals fall due.
            clock.t += 0.1;  // each reading takes a tenth of a second
            // Caps the run at 100 emits so a schedule that never ends still finishes; the check
            // below demands it ended before the cap.
            return ++taken < 100;  // bounded, whatever the schedule does
        },
        clock.stop_flag);
    EXPECT_GE(totals.taken, 1) << "the first reading is always taken";
    EXPECT_LT(taken, 100) << "the run ended by itself";
    EXPECT_GE(totals.skipped, 0);
    if (c.readings >= 0) {
        // With a count given, every planned reading is either taken or skipped, none lost and none
        // extra.
        EXPECT_EQ(totals.taken + totals.skipped, c.readings);
    }
    if (c.duration_s >= 0 && c.duration_s < 1) {
        // For short durations the run may overrun its end by at most one reading's 0.1 s cost.
        EXPECT_LE(totals.seconds, c.duration_s + 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TinyIntervals, ::testing::ValuesIn(tiny_cases),
                         row_name<::testing::TestParamInfo<TinyCase>>);

TEST(SummaryCases, AreThere) {
    // Like the schedule file check: an unreadable case file would leave the Summary suite with no
    // tests, so this fails instead and names the path.
    EXPECT_GE(summary_cases().size(), 8u) << SUMMARY_CASES;
}

}  // namespace
}  // namespace morvante::recording
