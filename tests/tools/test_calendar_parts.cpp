// --split-at: a run cut into a part per local day, across the days Paris's
// clocks change (a 23 h day in March, a 25 h one in October), on a scripted
// clock that jumps to each reading at once; and --markers given through the
// run's caller, landing on the rows they were given before.
#include "options.h"
#include "recording/parts.h"
#include "recording/run.h"
#include "jumping_clock.h"
#include "scratch_dir.h"
#include "table_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

namespace morvante::adcread {
namespace {

using std::chrono::system_clock;
using morvante::test::JumpingClock;
using morvante::test::row_name;
using namespace recording;

// The process's time zone set to `zone` (TZ) while it lives, then as it was.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* was = std::getenv("TZ"))
            was_ = was;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (was_)
            ::setenv("TZ", was_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> was_;
};

bool zone_known(const char* zone) { return std::ifstream(std::string("/usr/share/zoneinfo/") + zone).good(); }

// A moment in UTC: "2026-03-29T01:00:00.000000Z".
system_clock::time_point utc(const std::string& text) {
    system_clock::time_point t;
    EXPECT_TRUE(utc_time(text, t)) << text;
    return t;
}

long long us_of(const std::string& text) {
    return std::chrono::duration_cast<std::chrono::microseconds>(utc(text).time_since_epoch()).count();
}

// ---- The local day of a moment ---------------------------------------------------

struct DayCase {
    std::string name;
    const char* zone;
    std::string at;       // --split-at
    std::string moment;   // UTC
    std::string date;     // the day's date, as the part is named
    std::string begins;   // UTC of its cut
    std::string ends;     // UTC of the next day's cut
};

const DayCase day_cases[] = {
    {"winter_midnight", "Europe/Paris", "midnight", "2026-12-11T16:28:32.058126Z", "2026-12-11",
     "2026-12-10T23:00:00.000000Z", "2026-12-11T23:00:00.000000Z"},
    {"a_microsecond_before_midnight", "Europe/Paris", "midnight", "2026-12-11T22:59:59.999999Z", "2026-12-11",
     "2026-12-10T23:00:00.000000Z", "2026-12-11T23:00:00.000000Z"},
    {"midnight_itself_begins_the_day", "Europe/Paris", "midnight", "2026-12-11T23:00:00.000000Z", "2026-12-12",
     "2026-12-11T23:00:00.000000Z", "2026-12-12T23:00:00.000000Z"},
    {"the_day_of_23_hours", "Europe/Paris", "midnight", "2026-03-29T12:00:00.000000Z", "2026-03-29",
     "2026-03-28T23:00:00.000000Z", "2026-03-29T22:00:00.000000Z"},
    {"the_day_of_25_hours", "Europe/Paris", "midnight", "2026-10-25T12:00:00.000000Z", "2026-10-25",
     "2026-10-24T22:00:00.000000Z", "2026-10-25T23:00:00.000000Z"},
    // 03:00 local on 2026-12-11 is before that day's 06:00 cut: the day of the 10th.
    {"before_the_morning_cut", "Europe/Paris", "06:00", "2026-12-11T02:00:00.000000Z", "2026-12-10",
     "2026-12-10T05:00:00.000000Z", "2026-12-11T05:00:00.000000Z"},
    // The clock goes from 02:00 to 03:00 on 2026-03-29: 02:30 is never read
    // that day, and the day begins at the first moment after it, 03:00 CEST.
    {"a_cut_the_clock_skips", "Europe/Paris", "02:30", "2026-03-29T12:00:00.000000Z", "2026-03-29",
     "2026-03-29T01:00:00.000000Z", "2026-03-30T00:30:00.000000Z"},
    {"the_day_before_a_skipped_cut", "Europe/Paris", "02:30", "2026-03-29T00:59:59.000000Z", "2026-03-28",
     "2026-03-28T01:30:00.000000Z", "2026-03-29T01:00:00.000000Z"},
    {"the_year_turns", "Europe/Paris", "midnight", "2026-12-31T23:30:00.000000Z", "2027-01-01",
     "2026-12-31T23:00:00.000000Z", "2027-01-01T23:00:00.000000Z"},
    {"west_of_greenwich", "America/New_York", "midnight", "2026-12-12T03:00:00.000000Z", "2026-12-11",
     "2026-12-11T05:00:00.000000Z", "2026-12-12T05:00:00.000000Z"},
};

void PrintTo(const DayCase& c, std::ostream* os) { *os << c.name; }

class LocalDays : public testing::TestWithParam<DayCase> {};

TEST_P(LocalDays, BeginAtTheCutTheZoneGivesThatDay) {
    const DayCase& c = GetParam();
    if (!zone_known(c.zone))
        GTEST_SKIP() << c.zone << " is not in this system's time zone data";
    const TimeZone zone(c.zone);
    const std::optional<SplitRule> rule = split_at_rule(c.at);
    ASSERT_TRUE(rule);
    const LocalDay day = local_day(rule->day_minute, us_of(c.moment));
    EXPECT_EQ(day.date, c.date);
    EXPECT_EQ(day.begins_us, us_of(c.begins)) << utc_text(system_clock::time_point(), day.begins_us / 1e6);
    EXPECT_EQ(day.ends_us, us_of(c.ends)) << utc_text(system_clock::time_point(), day.ends_us / 1e6);
    EXPECT_EQ(local_day(rule->day_minute, day.ends_us).index, day.index + 1);
}

INSTANTIATE_TEST_SUITE_P(SplitAt, LocalDays, testing::ValuesIn(day_cases), row_name<testing::TestParamInfo<DayCase>>);

struct SplitAtText {
    std::string name;
    std::string given;
    int day_minute;  // -1: refused
};

const SplitAtText split_at_texts[] = {
    {"midnight", "midnight", 0},        {"zero", "00:00", 0},          {"morning", "06:00", 360},
    {"last_minute", "23:59", 1439},     {"hour_24", "24:00", -1},      {"minute_60", "12:60", -1},
    {"one_hour_digit", "6:00", -1},     {"seconds", "06:00:00", -1},   {"capitals", "Midnight", -1},
    {"empty", "", -1},                  {"noon_word", "noon", -1},     {"sign", "-1:00", -1},
};

TEST(SplitAt, TakesMidnightOrATimeOfDayAndNothingElse) {
    for (const SplitAtText& c : split_at_texts) {
        const std::optional<SplitRule> rule = split_at_rule(c.given);
        EXPECT_EQ(rule ? rule->day_minute : -1, c.day_minute) << c.name;
    }
}

TEST(SplitAt, NamesAPartByItsDateBeforeTheExtension) {
    EXPECT_EQ(dated_part_name("data/run.csv", "2026-12-11"), "data/run-2026-12-11.csv");
    EXPECT_EQ(dated_part_name("a.b/run", "2026-12-11"), "a.b/run-2026-12-11");
    EXPECT_EQ(dated_part_name("x/.hidden", "2026-12-11"), "x/.hidden-2026-12-11");
}

// ---- A run across a clock change ---------------------------------------------------

// A card that answers at once, 1.25 V on every channel.
float MORVANTEPORTIO_CALL made_up_volts(int, int) { return 1.25f; }
int MORVANTEPORTIO_CALL made_up_init() { return 1; }

card_library::CardLibrary made_up_card() {
    card_library::CardLibrary loaded;
    loaded.path = "made-up card";
    loaded.simulated = true;
    loaded.api.Init = made_up_init;
    loaded.api.OKCarte = made_up_init;
    loaded.api.LitTension = made_up_volts;
    return loaded;
}

// One part as a run wrote it.
struct Part {
    std::string name;
    long long number = 0;             // its "# part:" or "part"
    std::vector<double> elapsed;      // its rows' times
    std::map<double, std::string> markers;  // rows that carry one, by time
    std::string continued_in;         // "": none
    std::string summary;              // its last line where it sums the run up
};

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A CSV cell as RFC 4180 quotes it, back to its text.
std::string unquoted(const std::string& cell) {
    if (cell.empty() || cell[0] != '"')
        return cell;
    std::string text;
    for (std::size_t i = 1; i + 1 < cell.size(); ++i) {
        text += cell[i];
        if (cell[i] == '"')
            ++i;  // the second of a doubled quote
    }
    return text;
}

// The value of the JSON string after `key` in `line` (json_string's escapes).
std::optional<std::string> json_text(const std::string& line, const std::string& key) {
    const std::size_t at = line.find("\"" + key + "\": \"");
    if (at == std::string::npos)
        return std::nullopt;
    std::string text;
    for (std::size_t i = at + key.size() + 5; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') {
            ++i;
            if (line[i] == 'u') {
                text += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                i += 4;
                continue;
            }
        }
        text += line[i];
    }
    return text;
}

Part read_csv_part(const std::string& path) {
    Part part;
    part.name = path;
    for (const std::string& line : lines_of(path)) {
        if (line.rfind("# part: ", 0) == 0)
            part.number = std::stoll(line.substr(8));
        else if (line.rfind("# continued in: ", 0) == 0)
            part.continued_in = line.substr(16);
        else if (line.rfind("# summary: ", 0) == 0)
            part.summary = line;
        else if (!line.empty() && line[0] != '#' && line.rfind("time_utc,", 0) != 0) {
            // time_utc,elapsed_s,ch0_V,marker: the marker is all after the third comma.
            const std::size_t first = line.find(','), second = line.find(',', first + 1),
                              third = line.find(',', second + 1);
            const double elapsed = std::stod(line.substr(first + 1, second - first - 1));
            part.elapsed.push_back(elapsed);
            const std::string cell = line.substr(third + 1);
            if (!cell.empty())
                part.markers[elapsed] = unquoted(cell);
        }
    }
    return part;
}

Part read_jsonl_part(const std::string& path) {
    Part part;
    part.name = path;
    const std::vector<std::string> lines = lines_of(path);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (i == 0) {
            const std::size_t at = line.find("\"part\": ");
            part.number = at == std::string::npos ? 0 : std::stoll(line.substr(at + 8));
        } else if (const std::size_t at = line.find("\"elapsed_s\": "); at != std::string::npos &&
                                                                         line.rfind("{\"time_utc\"", 0) == 0) {
            const double elapsed = std::stod(line.substr(at + 13));
            part.elapsed.push_back(elapsed);
            if (const std::optional<std::string> marker = json_text(line, "marker"))
                part.markers[elapsed] = *marker;
        } else if (line.rfind("{\"continued_in\": ", 0) == 0) {
            part.continued_in = json_text(line, "continued_in").value_or("");
        } else if (line.rfind("{\"summary\": ", 0) == 0) {
            part.summary = line;
        }
    }
    return part;
}

struct ClockChangeCase {
    std::string name;
    std::string start;                     // UTC of the first reading: noon in Paris
    long long readings;                    // one every 10 min
    std::vector<std::string> dates;        // of the parts, in order
    std::vector<long long> hours;          // of readings in each part
};

const ClockChangeCase clock_changes[] = {
    // Paris goes from CET to CEST at 2026-03-29 01:00 UTC: that day has 23 h.
    {"spring_forward", "2026-03-28T11:00:00.000000Z", 71 * 6,
     {"2026-03-28", "2026-03-29", "2026-03-30", "2026-03-31"}, {12, 23, 24, 12}},
    // And back at 2026-10-25 01:00 UTC: that day has 25 h.
    {"fall_back", "2026-10-24T10:00:00.000000Z", 73 * 6,
     {"2026-10-24", "2026-10-25", "2026-10-26", "2026-10-27"}, {12, 25, 24, 12}},
};

// Markers the caller gives before the row of the reading of that index; the
// row carries them cleaned (a line end becomes a space) and joined.
const std::map<long long, std::vector<std::string>> given_markers = {
    {0, {"start, \"cold\""}},
    {5, {"a;b", "second\nline"}},
    {100, {"=SUM(A1)"}},     // the day of the clock change, in both runs
    {300, {"\"quoted\""}},
};
const std::map<long long, std::string> expected_markers = {
    {0, "start, \"cold\""}, {5, "a;b | second line"}, {100, "=SUM(A1)"}, {300, "\"quoted\""}};

struct RunCase {
    std::string name;
    ClockChangeCase change;
    Format format;
};

std::vector<RunCase> run_cases() {
    std::vector<RunCase> rows;
    for (const ClockChangeCase& c : clock_changes) {
        rows.push_back({c.name + "_csv", c, Format::csv});
        rows.push_back({c.name + "_jsonl", c, Format::jsonl});
    }
    return rows;
}

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ClockChanges : public testing::TestWithParam<RunCase> {};

TEST_P(ClockChanges, KeepEachLocalDayInOnePartWithEveryReadingOnce) {
    const RunCase& row = GetParam();
    const ClockChangeCase& c = row.change;
    if (!zone_known("Europe/Paris"))
        GTEST_SKIP() << "Europe/Paris is not in this system's time zone data";
    const TimeZone zone("Europe/Paris");
    static int runs = 0;
    const std::string folder = morvante::test::scratch_dir() + "calendar-" + std::to_string(++runs);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string extension = row.format == Format::csv ? ".csv" : ".jsonl";

    Options o;
    o.channels = Channels::zero;
    o.count = 1;
    o.interval_s = 600;
    o.readings = c.readings;
    o.format = row.format;
    o.output = folder + "/run" + extension;
    o.split = *split_at_rule("midnight");
    o.markers = true;
    o.sync_every_s = -1;

    JumpingClock clock;
    std::atomic<int> stop{0};
    std::vector<std::string> said, opened;
    long long asked = 0;  // take_markers is asked once before each reading's row
    Caller caller;
    caller.stop = &stop;
    caller.say = [&](const std::string& line) { said.push_back(line); };
    caller.opened = [&](const std::string& path) { opened.push_back(path); };
    caller.clock = &clock;
    caller.start = utc(c.start);
    caller.take_markers = [&] {
        const auto given = given_markers.find(asked++);
        return given == given_markers.end() ? std::vector<std::string>() : given->second;
    };
    const card_library::CardLibrary card = made_up_card();
    ASSERT_EQ(record_run(recording_plan(o), card, caller), 0) << testing::PrintToString(said);

    // One part a day, named by its date, in order.
    ASSERT_EQ(opened.size(), c.dates.size()) << testing::PrintToString(opened);
    std::vector<Part> parts;
    for (std::size_t i = 0; i < c.dates.size(); ++i) {
        EXPECT_EQ(opened[i], folder + "/run-" + c.dates[i] + extension);
        parts.push_back(row.format == Format::csv ? read_csv_part(opened[i]) : read_jsonl_part(opened[i]));
    }
    long long rows = 0;
    double last = -1;
    std::map<double, std::string> markers;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        SCOPED_TRACE(part.name);
        EXPECT_EQ(part.number, static_cast<long long>(i + 1));
        // The day's own length of readings: 23 h or 25 h on a clock change's day.
        EXPECT_EQ(static_cast<long long>(part.elapsed.size()), c.hours[i] * 6);
        for (double elapsed : part.elapsed) {
            EXPECT_GT(elapsed, last);  // none doubled, none out of order, across the parts too
            last = elapsed;
        }
        rows += static_cast<long long>(part.elapsed.size());
        markers.insert(part.markers.begin(), part.markers.end());
        const bool is_last = i + 1 == parts.size();
        EXPECT_EQ(part.continued_in, is_last ? "" : "run-" + c.dates[i + 1] + extension);
        EXPECT_EQ(part.summary.empty(), !is_last);
    }
    EXPECT_EQ(rows, c.readings);  // none lost
    EXPECT_EQ(last, static_cast<double>(c.readings - 1) * 600);

    // Each marker on the row of the reading it was given before.
    std::map<double, std::string> expected;
    for (const auto& [index, text] : expected_markers)
        expected[static_cast<double>(index) * 600] = text;
    EXPECT_EQ(markers, expected);

    // The last part sums the run up, with every marker listed.
    const std::string& summary = parts.back().summary;
    ASSERT_FALSE(said.empty());
    EXPECT_NE(std::find_if(said.begin(), said.end(),
                           [](const std::string& line) { return line.find("; 4 markers") != std::string::npos; }),
              said.end())
        << testing::PrintToString(said);
    if (row.format == Format::csv) {
        EXPECT_NE(summary.find("; 4 markers"), std::string::npos) << summary;
        const std::vector<std::string> lines = lines_of(opened.back());
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[lines.size() - 5], "# marker at 0.000000 s: start, \"cold\"");
        EXPECT_EQ(lines[lines.size() - 4], "# marker at 3000.000000 s: a;b | second line");
        EXPECT_EQ(lines[lines.size() - 3], "# marker at 60000.000000 s: =SUM(A1)");
        EXPECT_EQ(lines[lines.size() - 2], "# marker at 180000.000000 s: \"quoted\"");
    } else {
        EXPECT_NE(summary.find("\"markers\": [{\"elapsed_s\": 0.000000, \"text\": \"start, \\\"cold\\\"\"}, "
                               "{\"elapsed_s\": 3000.000000, \"text\": \"a;b | second line\"}, "
                               "{\"elapsed_s\": 60000.000000, \"text\": \"=SUM(A1)\"}, "
                               "{\"elapsed_s\": 180000.000000, \"text\": \"\\\"quoted\\\"\"}]}}"),
                  std::string::npos)
            << summary;
    }
}

INSTANTIATE_TEST_SUITE_P(SplitAt, ClockChanges, testing::ValuesIn(run_cases()),
                         row_name<testing::TestParamInfo<RunCase>>);

// ---- Markers in a triggered run ------------------------------------------------------

// A card whose channel 0 rises 0.1 V a reading: 0.1, 0.2, ...
std::atomic<int> rising_calls{0};
float MORVANTEPORTIO_CALL rising_volts(int, int) { return 0.1f * static_cast<float>(++rising_calls); }

// Before the trigger a run writes no row: a marker given then waits, and goes
// on the first row written after it came, the capture's first (a reading
// kept from before the trigger), not on a row of its own or nowhere.
TEST(Markers, GivenWhileATriggeredRunWaitsGoOnTheCapturesFirstRow) {
    static int runs = 0;
    const std::string folder = morvante::test::scratch_dir() + "triggered-" + std::to_string(++runs);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    Options o;
    o.channels = Channels::zero;
    o.count = 1;
    o.interval_s = 1;
    o.readings = 3;  // from the trigger on
    o.pre_trigger = 2;
    o.format = Format::csv;
    o.output = folder + "/run.csv";
    o.markers = true;
    std::string error;
    o.trigger = bench::parse_trigger("ch0>1.05", o.bench, error);  // fires at the 11th reading, 1.1 V
    ASSERT_TRUE(o.trigger) << error;

    rising_calls = 0;
    card_library::CardLibrary card = made_up_card();
    card.api.LitTension = rising_volts;
    JumpingClock clock;
    std::atomic<int> stop{0};
    long long asked = 0;
    std::vector<std::string> said;
    Caller caller;
    caller.stop = &stop;
    caller.say = [&](const std::string& line) { said.push_back(line); };
    caller.clock = &clock;
    caller.start = utc("2026-12-11T16:00:00.000000Z");
    caller.take_markers = [&] {
        ++asked;
        if (asked == 2)
            return std::vector<std::string>{"pump on"};
        if (asked == 12)
            return std::vector<std::string>{"after the trigger"};
        return std::vector<std::string>();
    };
    ASSERT_EQ(record_run(recording_plan(o), card, caller), 0) << testing::PrintToString(said);

    std::vector<std::string> rows, listed;
    for (const std::string& line : lines_of(o.output)) {
        if (line.rfind("# marker at ", 0) == 0)
            listed.push_back(line);
        else if (!line.empty() && line[0] != '#' && line.rfind("time_utc", 0) != 0)
            rows.push_back(line.substr(line.find(',', line.find(',') + 1) + 1));  // ch0_V,trigger,marker
    }
    // Readings 9 and 10 kept from before it, 11 the trigger's, 12 and 13.
    EXPECT_EQ(rows, (std::vector<std::string>{"0.900000036,0,pump on", "1,0,", "1.10000002,1,",
                                              "1.20000005,0,after the trigger", "1.30000007,0,"}));
    EXPECT_EQ(listed, (std::vector<std::string>{"# marker at -2.000000 s: pump on",
                                                "# marker at 1.000000 s: after the trigger"}));
}

}  // namespace
}  // namespace morvante::adcread
