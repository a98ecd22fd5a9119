// adcread's options: what they set, and how they are read. Their bounds, the
// variable that names the bench file and the default sync are common/facts.h's.
#pragma once

#include "bench_file/bench.h"
#include "recording/formats.h"
#include "recording/parts.h"
#include "recording/run.h"
#include "common/schedule.h"

#include <optional>
#include <string>
#include <vector>

namespace morvante::adcread {

extern const char* const usage;

// Which channels --channel asks for.
enum class Channels { zero, one, both };

struct Options {
    std::string library;          // --library; "" none
    bool simulate = false;
    Channels channels = Channels::both;
    int count = 10;
    double interval_s = 1.0;
    double rate_hz = 0.0;
    bool rate_given = false;
    long long readings = 10;
    double duration_s = -1.0;     // < 0: not given
    bool continuous = false;
    recording::Format format = recording::Format::table;
    std::string output;           // empty: standard output
    bool overwrite = false;
    bool append = false;
    bool check = false;
    bool share = false;           // drive the real card without holding it
    recording::SplitRule split;   // --split-every or --split-at; none by default
    bool markers = false;         // --markers: a marker column, the markers typed on stdin
    double sync_every_s = -1.0;   // seconds between syncs of the file to the disk; < 0: left to the system
    bench::Bench bench;           // --config (or MORVANTE_CONFIG): names, units, scales
    std::optional<bench::TriggerSpec> trigger;  // --trigger, with --hysteresis
    long long pre_trigger = 0;
    double trigger_timeout_s = -1.0;
    long long trigger_count = 1;
    std::string locale;           // --locale: the spreadsheet form's separators; "": the system's
    std::string note;             // --note, cleaned to one line (text::clean_line); "": none
    // adcread calibrate
    bool calibrate = false;
    int calibrate_channel = 0;
    std::vector<double> points;   // --point: known inputs applied in turn; empty: asked for on stdin
    double settle_s = 2.0;
    int degree = 1;
    std::string unit;             // --unit: the channel's unit, where the file gives none yet
};

// Parses the command line into `options`. Nothing to go on with the run, or
// the status to exit with at once: 0 after --help or --version,
// exit_status::bad_argument after a bad argument (said on stderr, with the
// usage line; or, where `complaint` is given, kept there alone).
std::optional<int> parse_options(int argc, char** argv, Options& options, std::string* complaint = nullptr);

// The schedule the options ask for.
schedule::Plan plan_of(const Options& options);

// The run the options ask for, as the recording's library takes it.
recording::Plan recording_plan(const Options& options);

// Says on stderr what is wrong with the command line, with the usage line,
// and gives exit_status::bad_argument.
int bad_argument(const std::string& what);

}  // namespace morvante::adcread
