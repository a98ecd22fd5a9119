// The three forms adcread writes its readings in.
//
// With a bench file (bench_file/bench.h) every form also carries each recorded
// channel's name, unit and scale, and a value column in the unit beside the
// volts (which are always kept: a wrong scale can be undone, and a program
// that reads the volts by position reads them as before). A triggered run
// starts each capture with a line of its own and marks its trigger's reading.
// docs/recording-format.md has every line.
//
//   table   aligned columns for people; '-' where a reading has no value
//   csv     '#' comment lines (program, card, library, start time, conversions
//           per reading, interval, unit), the header time_utc,elapsed_s,ch0_V,ch1_V
//           (the chosen channels only), one row per reading, 'nan' where a
//           reading has no value, and a last '#' line that sums the run up
//   jsonl   a first line of the same facts as the comment lines ("simulated":
//           true or false for the card line), one JSON
//           object per reading with the same fields (null where a reading has
//           no value: JSON has no NaN), and a last line that sums the run up
#pragma once

#include "bench_file/bench.h"
#include "common/schedule.h"
#include "bench_file/trigger.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvante::recording {

enum class Format { table, csv, jsonl, spreadsheet };

// A marker a run was given (--markers), as its summary lists it.
struct Marker {
    double elapsed_s = 0.0;  // the time of the row it is written on
    std::string text;
};

struct Header {
    std::string program_version;
    std::string library_path;
    bool simulated = false;                       // the simulated card answers, not a real one
    bool shared = false;                          // the real card was not held for the run (--share)
    std::chrono::system_clock::time_point start;  // UTC of the recording's elapsed time 0
    int count = 10;
    double interval_s = 1.0;
    std::vector<int> channels;
    long long part = 0;                           // its number where the run is split into parts (parts.h); 0: not split
    bench::Bench bench;                           // names, units, scales; bench.any() false: volts only
    std::optional<bench::TriggerSpec> trigger;    // a triggered run's trigger
    long long pre_trigger = 0;                    // readings kept from before each trigger
    double trigger_timeout_s = -1.0;              // < 0: waits for the trigger for ever
    std::string captures;                         // a triggered run's captures, in the summary's words
    std::string note;                             // --note: kept in the header of every form ("": none)
    bool markers = false;                         // --markers: a marker column (key) in every row
    std::vector<Marker> marked;                   // the run's markers so far, for its summary
    long long markers_not_listed = 0;             // markers past facts::most_markers_listed, counted only
};

// A capture of a triggered run, as its first line says.
struct Capture {
    long long number = 1;
    bool timed_out = false;      // no trigger came within the time-out: time zero is the time-out's reading
    double run_s = 0.0;          // its time zero, in seconds from the run's start
    std::chrono::system_clock::time_point zero;  // the same in UTC
};

// The CSV header line's columns: "time_utc,elapsed_s,ch0_V,ch1_V" and, with a
// bench, the value columns ("pressure_bar"), with a trigger "trigger", with
// --markers "marker".
std::string csv_columns(const Header& header);

// Each gives the text of whole lines: the run writes each text at once, so
// that a file never ends in part of a line.
class Writer {
public:
    virtual ~Writer() = default;
    virtual std::string begin(const Header& header) = 0;
    virtual std::string reading(const Header& header, const schedule::Reading& reading) = 0;
    virtual std::string end(const Header& header, const schedule::Totals& totals) = 0;
    // The last line of a part that another follows: the next part's file name.
    virtual std::string continued(const Header& header, const std::string& next_part) = 0;
    // The first line of a capture; its rows follow, their time from its zero.
    virtual std::string capture(const Header& header, const Capture& capture) = 0;
    // The spreadsheet form's sidecar (sheet.h): the lines the last calls
    // gave it, once; the run writes them there after their data file's text.
    // Every other form has none.
    virtual std::string take_meta() { return {}; }
    // The name of the data file (without its folder) the next begin() opens:
    // the sidecar names it.
    virtual void into(const std::string& /*data_file*/) {}
};

std::unique_ptr<Writer> make_writer(Format format);

// A CSV row's cells after its time, as C's locale writes them: elapsed_s,
// the volts ("nan" where a reading has no value), the values in the unit, and
// the trigger's mark where the run has one; its marker is not among them.
// The spreadsheet form writes the same digits with the locale's separators.
std::vector<std::string> number_cells(const Header& header, const schedule::Reading& reading);

// "2026-12-11T16:11:11.123456Z": `start` plus `seconds`, in UTC.
std::string utc_text(std::chrono::system_clock::time_point start, double seconds);

// A time to the second, `seconds` since 1970 in UTC, as strftime's `format` writes it.
std::string utc_seconds(long long seconds, const char* format);

// The time that utc_text wrote; false for any other text.
bool utc_time(const std::string& text, std::chrono::system_clock::time_point& time);

// The run summed up, for people: "10 readings taken, 0 skipped, 0 late
// (worst 0.2 ms), 0 without a value, in 9.0 s", then "; stopped by Ctrl-C"
// (or SIGTERM, SIGHUP), the captures (header.captures), "; SIMULATED card"
// and "; card not held" where they apply: the sentences of common/facts.h.
// With --markers (header.markers) "; 3 markers" before the card's words.
std::string summary_text(const schedule::Totals& totals, const Header& header);

// One recorded channel's bench setting as a TOML line, without its "# ":
// "channel.0 = { name = ..., unit = ..., scale = ... }".
std::string bench_line(const Header& header, int channel);

// The recorded channels' bench settings as one JSON object, the "bench" of a
// JSON lines recording's first line.
std::string bench_json(const Header& header);

}  // namespace morvante::recording
