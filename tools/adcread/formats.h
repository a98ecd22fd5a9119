// The three forms adcread writes its readings in.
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

#include "schedule.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace adcread {

enum class Format { table, csv, jsonl };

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
};

// Each gives the text of whole lines: the run writes each text at once, so
// that a file never ends in part of a line.
class Writer {
public:
    virtual ~Writer() = default;
    virtual std::string begin(const Header& header) = 0;
    virtual std::string reading(const Header& header, const Reading& reading) = 0;
    virtual std::string end(const Header& header, const Totals& totals) = 0;
    // The last line of a part that another follows: the next part's file name.
    virtual std::string continued(const Header& header, const std::string& next_part) = 0;
};

std::unique_ptr<Writer> make_writer(Format format);

// "2026-12-11T16:11:11.123456Z": `start` plus `seconds`, in UTC.
std::string utc_text(std::chrono::system_clock::time_point start, double seconds);

// A time to the second, `seconds` since 1970 in UTC, as strftime's `format` writes it.
std::string utc_seconds(long long seconds, const char* format);

// The time that utc_text wrote; false for any other text.
bool utc_time(const std::string& text, std::chrono::system_clock::time_point& time);

// The run summed up, for people: "10 readings taken, 0 skipped, 0 late
// (worst 0.2 ms), 0 without a value, in 9.0 s", then "; stopped by Ctrl-C"
// (or SIGTERM, SIGHUP), "; SIMULATED card" and "; card not held"
// where they apply.
std::string summary_text(const Totals& totals, const Header& header);

// What an appended run goes on from: the recording's time 0, and its last reading.
struct Recorded {
    std::chrono::system_clock::time_point start;
    double last_elapsed_s = 0.0;
};

// Reads the recording in `path` and says whether a run of `plan` in `format`
// on a card that is `simulated` or not can go on it (--append). False, with
// the reason in `why`, where it cannot.
bool read_recording(const std::string& path, Format format, const Plan& plan, bool simulated,
                    Recorded& recorded, std::string& why);

// What the card line of a CSV recording says.
constexpr const char* real_card_text = "the real card's library";
constexpr const char* simulated_card_text = "SIMULATED (the simulated card answered, not a real one)";
// What the '# shared:' line of a run with --share says.
constexpr const char* shared_card_text =
    "the card was not held for this run: another program may have converted at the same time";

}  // namespace adcread
