// A long run as a row of files, and how often its data reaches the disk.
//
// --split-every cuts a recording into parts, each a complete recording with
// its own header lines: a part per span of the run's time (counted from its
// start, so "1d" is 24 h of readings, not a calendar day) or per size (a part
// takes no row that would take it, with the line that names the next part,
// past the size, unless it has no row yet; the last part's summary line may
// take it past).
// The parts are named after the file asked for, the run's start (UTC, to the
// second) and their number from 1, in the file's folder:
//   -o run.csv  ->  run-20261213T035521Z-000001.csv, ...-000002.csv, ...
// --split-at cuts it by the calendar instead: a part per local "day" from
// one day's HH:MM (00:00 with "midnight") to the next day's, named by the
// date that day began on:
//   -o run.csv  ->  run-2026-12-11.csv, run-2026-12-12.csv, ...
// The cut is the local time the zone gives that day (mktime), so the day of
// a clock change, 23 h or 25 h long, is one part too.
// Every part but the last ends with a line that names the next; the last
// holds the run's summary. All parts count elapsed time from the run's start.
#pragma once

#include "recording/formats.h"

#include <chrono>
#include <optional>
#include <string>

namespace morvante::recording {

struct SplitRule {
    double seconds = 0.0;  // a new part every this many seconds of the run; 0: not by time
    long long bytes = 0;   // parts of at most this many bytes; 0: not by size
    int day_minute = -1;   // a new part each local day at this minute after midnight; -1: not by the calendar
    bool by_day() const { return day_minute >= 0; }
    bool splits() const { return seconds > 0 || bytes > 0 || by_day(); }
};

// --split-at: "midnight" (00:00) or HH:MM, 24 h, 00:00 to 23:59, two digits
// each. Nothing for any other text.
std::optional<SplitRule> split_at_rule(const std::string& text);

// The local day a moment is in, for a rule by the calendar: the day that
// began at its date's cut (day_minute after its midnight, local time).
struct LocalDay {
    long long index = 0;       // days since 1970-01-01 of `date`: later days, higher numbers
    std::string date;          // "2026-12-11"
    long long begins_us = 0;   // its cut, in microseconds since 1970 (UTC)
    long long ends_us = 0;     // the next day's cut
    bool holds(long long us) const { return us >= begins_us && us < ends_us; }
};

// The local day (in the process's time zone, TZ honoured) that the moment
// `us` microseconds since 1970 (UTC) is in, the days cut at `day_minute`
// after local midnight. A cut the clock skips that day (02:30 on the day the
// clocks go forward at 02:00) is the first moment after it; one it passes
// twice (going back), the one mktime gives.
LocalDay local_day(int day_minute, long long us);

// Microseconds since 1970 (UTC) of `start` plus `seconds`, rounded as
// utc_text rounds the time it writes: a row's day and its time agree.
long long moment_us(std::chrono::system_clock::time_point start, double seconds);

// "2s", "90m" (minutes), "1.5h", "1d"; "100MB", "64kB", "1GB" (powers of
// 1000) or "1MiB", "1GiB" (of 1024); units in any case. Nothing for any other
// text, a number without its unit among them, or a part shorter than 1 ms or
// smaller than 1 kB (a part must be able to hold its header and a row).
std::optional<SplitRule> split_rule(const std::string& text);

// How the rule reads in a message: "every 2 s of the run", "before 100000000 bytes",
// "at each local midnight", "at 06:00 local time each day".
std::string split_words(const SplitRule& rule);

// The name of part `number` (from 1) of the recording asked for as `path`.
std::string part_name(const std::string& path, std::chrono::system_clock::time_point start, long long number);

// The name of the part for the local day `date` ("2026-12-11") of the
// recording asked for as `path`: run.csv -> run-2026-12-11.csv.
std::string dated_part_name(const std::string& path, const std::string& date);

// `path` without its folder: how one part names the next.
std::string file_name_of(const std::string& path);

// The folder `path` is in ("." for a bare name).
std::string folder_of(const std::string& path);

// The form a recording named `path` is written in where --format does not
// say: .csv is CSV, .jsonl and .json are JSON lines (in any case: RUN.CSV),
// any other name the table. A leading dot names a hidden file, not an
// extension (".csv" is the table).
Format format_named_by(const std::string& path);

// Which span of a time split a reading taken `elapsed_s` into the run is in.
long long span_of(const SplitRule& rule, double elapsed_s);

}  // namespace morvante::recording
