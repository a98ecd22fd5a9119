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
// Every part but the last ends with a line that names the next; the last
// holds the run's summary. All parts count elapsed time from the run's start.
#pragma once

#include "formats.h"

#include <chrono>
#include <optional>
#include <string>

namespace morvante::adcread {

struct SplitRule {
    double seconds = 0.0;  // a new part every this many seconds of the run; 0: not by time
    long long bytes = 0;   // parts of at most this many bytes; 0: not by size
    bool splits() const { return seconds > 0 || bytes > 0; }
};

// "2s", "90m" (minutes), "1.5h", "1d"; "100MB", "64kB", "1GB" (powers of
// 1000) or "1MiB", "1GiB" (of 1024); units in any case. Nothing for any other
// text, a number without its unit among them, or a part shorter than 1 ms or
// smaller than 1 kB (a part must be able to hold its header and a row).
std::optional<SplitRule> split_rule(const std::string& text);

// How the rule reads in a message: "every 2 s of the run", "before 100000000 bytes".
std::string split_words(const SplitRule& rule);

// The name of part `number` (from 1) of the recording asked for as `path`.
std::string part_name(const std::string& path, std::chrono::system_clock::time_point start, long long number);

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

}  // namespace morvante::adcread
