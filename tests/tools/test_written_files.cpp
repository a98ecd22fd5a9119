// Every file a run writes, byte for byte: each form (table, CSV, JSON lines,
// the spreadsheet form and its sidecar), a bench's columns, a note, markers,
// parts by size, by time and by the calendar, and triggered runs, each run
// from adcread's own command line on a made-up card and a scripted clock,
// against the files kept in tests/data/written/adcread/<row>/. A change that moves
// or reshapes the writers must leave these files as they are: programs and
// people read them, and a recording is gone on with by --append.
//
// The kept files are the writers' own output, with the program's version
// written "{version}" (a release changes it, and nothing else) and the
// run's folder left out of the paths they name (the bench file's). To make them
// again after a change that is meant to change what is written, run the
// test with MORVANTE_WRITE_KEPT_FILES=1 and read the difference in git.
#include "options.h"
#include "recording/run.h"
#include "jumping_clock.h"
#include "scratch_dir.h"
#include "table_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <time.h>

namespace morvante::adcread {
namespace {

namespace fs = std::filesystem;
using morvante::test::JumpingClock;
using morvante::test::row_name;
using recording::Caller;

// The process's time zone and what the run is told of it, for one run.
class Utc {
public:
    Utc() {
        if (const char* was = std::getenv("TZ"))
            was_ = was;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~Utc() {
        was_ ? ::setenv("TZ", was_->c_str(), 1) : ::unsetenv("TZ");
        ::tzset();
    }
    Utc(const Utc&) = delete;
    Utc& operator=(const Utc&) = delete;

private:
    std::optional<std::string> was_;
};

// The n-th reading's volts on `channel`: channel 0 a ramp from -1 V to 1 V
// in steps of 0.25 V, again and again (so that a rising edge through 0 V
// comes every 9 readings), channel 1 a falling saw; the 4th reading has no
// value on channel 1 (a conversion the card did not finish). Every value is
// exact in a float, so that each form's digits are the writer's alone.
float volts_of(long long n, int channel) {
    if (channel == 0)
        return -1.0f + 0.25f * static_cast<float>(n % 9);
    return n == 3 ? std::nanf("") : 2.5f - 0.5f * static_cast<float>(n % 5);
}

// The run's start: half a second before midnight, so that a run cut by the
// calendar has two days and the spreadsheet form's local time turns the day.
constexpr long long start_us = 1765497599123456;  // 2025-12-11T23:59:59.123456Z

// A bench whose channel 0 is a pressure in bar (a scale) and channel 1 an
// oven in volts (none): the value columns beside the volts.
const char* const bench_text = R"(# the pressure rig
[channel.0]
name = "pressure"
unit = "bar"
scale = { linear = { gain = 2.0, offset = 0.5 } }

[channel.1]
name = "oven"
)";

struct WrittenCase {
    std::string name;
    std::vector<std::string> args;  // after "adcread"; {out} is the output's path, {bench} the bench file's
    std::map<long long, std::vector<std::string>> markers;  // given before the row of that reading
};

const WrittenCase written_cases[] = {
    {"table", {"--readings", "6", "--interval", "0.5", "-o", "{out}.txt"}, {}},
    {"table_bench_channel_1", {"--readings", "5", "--channel", "1", "--config", "{bench}", "-o", "{out}.txt"}, {}},
    {"csv", {"--readings", "6", "--interval", "0.5", "--count", "4", "-o", "{out}.csv"}, {}},
    {"csv_bench_note",
     {"--readings", "5", "--config", "{bench}", "--note", "rig 3, \"warm\"", "-o", "{out}.csv"}, {}},
    {"jsonl", {"--readings", "6", "--interval", "0.25", "-o", "{out}.jsonl"}, {}},
    {"jsonl_bench_note", {"--readings", "5", "--config", "{bench}", "--note", "Prüfstand \"3\"", "-o", "{out}.jsonl"},
     {}},
    {"spreadsheet_comma",
     {"--readings", "6", "--interval", "0.5", "--format", "spreadsheet", "--locale", "de_DE", "-o", "{out}.csv"}, {}},
    {"spreadsheet_point_bench_note",
     {"--readings", "4", "--format", "spreadsheet", "--locale", "en_US", "--config", "{bench}", "--note", "Prüfstand",
      "-o", "{out}.csv"},
     {}},
    {"spreadsheet_markers",
     {"--readings", "5", "--format", "spreadsheet", "--locale", "fr_FR", "--markers", "-o", "{out}.csv"},
     {{0, {"=start; cold"}}, {2, {"a \"quoted\" one", "second"}}}},
    {"csv_markers", {"--readings", "5", "--channel", "0", "--markers", "-o", "{out}.csv"},
     {{0, {"start, \"cold\""}}, {3, {"a;b", "two\nlines"}}}},
    {"jsonl_markers", {"--readings", "5", "--markers", "-o", "{out}.jsonl"}, {{1, {"valve \"open\""}}, {4, {"end"}}}},
    {"csv_parts_by_size", {"--readings", "30", "--interval", "0.1", "--split-every", "1kB", "-o", "{out}.csv"}, {}},
    {"jsonl_parts_by_time", {"--readings", "10", "--interval", "0.5", "--split-every", "2s", "-o", "{out}.jsonl"}, {}},
    {"csv_parts_by_day", {"--readings", "4", "--interval", "0.5", "--split-at", "midnight", "-o", "{out}.csv"}, {}},
    {"spreadsheet_parts_by_size",
     {"--readings", "40", "--interval", "0.1", "--format", "spreadsheet", "--locale", "de_DE", "--split-every", "1kB",
      "-o", "{out}.csv"},
     {}},
    {"csv_triggered",
     {"--readings", "3", "--trigger", "ch0:rising:0", "--pre-trigger", "2", "--trigger-count", "2", "-o", "{out}.csv"},
     {}},
    {"jsonl_triggered_bench",
     {"--readings", "3", "--config", "{bench}", "--trigger", "pressure>1.5", "--pre-trigger", "1", "-o",
      "{out}.jsonl"},
     {}},
    {"csv_trigger_timeout",
     {"--readings", "2", "--interval", "0.5", "--trigger", "ch0>5", "--trigger-timeout", "2", "--pre-trigger", "1",
      "-o", "{out}.csv"},
     {}},
    {"table_triggered", {"--readings", "2", "--trigger", "ch0:rising:0", "-o", "{out}.txt"}, {}},
    {"spreadsheet_triggered_bench",
     {"--readings", "3", "--format", "spreadsheet", "--locale", "de_DE", "--config", "{bench}", "--trigger",
      "ch0:rising:0", "--pre-trigger", "1", "--trigger-count", "2", "-o", "{out}.csv"},
     {}},
};

void PrintTo(const WrittenCase& c, std::ostream* os) { *os << c.name; }

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = 0; !what.empty() && (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
    return text;
}

// What a run wrote: each file by name, and what it said (its messages, then
// its exit status), as the kept files hold them.
struct Written {
    std::map<std::string, std::string> files;
    std::string said;
};

Written run_case(const WrittenCase& c, const std::string& folder) {
    std::ofstream(folder + "/bench.toml", std::ios::binary) << bench_text;
    std::vector<std::string> args{"adcread"};
    for (const std::string& arg : c.args)
        args.push_back(replaced(replaced(arg, "{out}", folder + "/run"), "{bench}", folder + "/bench.toml"));
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    Options options;
    std::string complaint;
    const std::optional<int> refused = parse_options(static_cast<int>(argv.size()), argv.data(), options, &complaint);
    EXPECT_FALSE(refused) << complaint;

    JumpingClock clock;
    std::atomic<int> stop{0};
    long long n = 0, asked = 0;
    Written written;
    Caller caller;
    caller.stop = &stop;
    caller.clock = &clock;
    caller.start = std::chrono::system_clock::time_point(std::chrono::microseconds(start_us));
    caller.say = [&](const std::string& line) { written.said += line + "\n"; };
    caller.read_reading = [&](const std::vector<int>& channels, int, float* volts) {
        for (std::size_t i = 0; i < channels.size(); ++i)
            volts[i] = volts_of(n, channels[i]);
        ++n;
        return clock.now_s();
    };
    caller.take_markers = [&] {
        const auto given = c.markers.find(asked++);
        return given == c.markers.end() ? std::vector<std::string>() : given->second;
    };
    card_library::CardLibrary card;
    card.path = "made-up card";
    card.simulated = true;
    const int status = refused ? *refused : record_run(recording_plan(options), card, caller);
    written.said += "exit status " + std::to_string(status) + "\n";
    written.said = replaced(written.said, folder + "/", "");
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != "bench.toml")
            written.files[entry.path().filename().string()] =
                replaced(replaced(contents(entry.path()), PROJECT_VERSION, "{version}"), folder + "/", "");
    return written;
}

Written kept(const fs::path& folder) {
    Written written;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        (name == "said.txt" ? written.said : written.files[name]) = contents(entry.path());
    }
    return written;
}

void keep(const Written& written, const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [name, text] : written.files)
        std::ofstream(folder / name, std::ios::binary) << text;
    std::ofstream(folder / "said.txt", std::ios::binary) << written.said;
}

class WrittenFiles : public testing::TestWithParam<WrittenCase> {};

TEST_P(WrittenFiles, AreByteForByteThoseKept) {
    const WrittenCase& c = GetParam();
    const Utc utc;
    static int runs = 0;  // a folder of its own each time (--gtest_repeat)
    const std::string folder = morvante::test::scratch_dir() + "written-" + c.name + "-" + std::to_string(++runs);
    fs::create_directories(folder);
    const Written written = run_case(c, folder);
    const fs::path kept_folder = fs::path(WRITTEN_FILES) / c.name;
    if (std::getenv("MORVANTE_WRITE_KEPT_FILES")) {
        keep(written, kept_folder);
        GTEST_SKIP() << "kept in " << kept_folder;
    }
    ASSERT_TRUE(fs::is_directory(kept_folder)) << kept_folder << ": none kept";
    const Written expected = kept(kept_folder);
    EXPECT_EQ(written.said, expected.said);
    std::vector<std::string> names, expected_names;
    for (const auto& [name, text] : written.files)
        names.push_back(name);
    for (const auto& [name, text] : expected.files)
        expected_names.push_back(name);
    ASSERT_EQ(names, expected_names);
    for (const auto& [name, text] : expected.files)
        EXPECT_EQ(written.files.at(name), text) << name;
}

INSTANTIATE_TEST_SUITE_P(Run, WrittenFiles, testing::ValuesIn(written_cases),
                         row_name<testing::TestParamInfo<WrittenCase>>);

// Every row above has its kept files, and no kept folder is left without a row.
TEST(WrittenFilesKept, AreThoseOfTheTable) {
    std::vector<std::string> rows, folders;
    for (const WrittenCase& c : written_cases)
        rows.push_back(c.name);
    for (const fs::directory_entry& entry : fs::directory_iterator(WRITTEN_FILES))
        folders.push_back(entry.path().filename().string());
    std::sort(rows.begin(), rows.end());
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(rows, folders);
}

}  // namespace
}  // namespace morvante::adcread
