// adcread's options: the one table of them, their bounds, and the help.
#pragma once

#include "host.h"
#include "recording.h"

#include <string>

namespace adcread {

// Exit statuses.
constexpr int exit_done = 0;
constexpr int exit_output_failed = 1;
constexpr int exit_no_card = 2;
constexpr int exit_bad_argument = 64;   // EX_USAGE
constexpr int exit_interrupted = 130;   // 128 + SIGINT, as a shell reports Ctrl-C

extern const char* const usage;

struct Options {
    LibraryChoice library;
    std::string channel = "both";
    int count = 10;
    double interval_s = 1.0;
    bool interval_given = false;
    double rate_hz = 0.0;
    bool rate_given = false;
    long long readings = 10;
    double duration_s = -1.0;     // < 0: not given
    bool continuous = false;
    std::string format = "table";
    std::string output;           // empty: standard output
    bool overwrite = false;
    bool append = false;
    bool check = false;
};

// Parses the command line into `options`. Returns -1 to go on, or the status
// to exit with at once: 0 after --help or --version, exit_bad_argument after a
// bad argument (said on stderr, with the usage line).
int parse_options(int argc, char** argv, Options& options);

// The schedule the options ask for.
Plan plan_of(const Options& options);

// Says on stderr what is wrong with the command line, with the usage line,
// and gives exit_bad_argument.
int bad_argument(const std::string& what);

}  // namespace adcread
