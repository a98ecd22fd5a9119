#include "options.h"

#include <CLI/CLI.hpp>

#include <utility>
#include <vector>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace adcread {

const char* const usage =
    "usage: adcread [--simulate | --library PATH] [--channel 0|1|both] [--count N] "
    "[--interval SECONDS | --rate HZ] [--readings K | --duration SECONDS | --continuous] "
    "[--format table|csv|jsonl] [-o FILE [--overwrite | --append | --split-every SPAN]] [--sync-every SECONDS] "
    "[--check] [--share]  (adcread --help for more)";

namespace {

// The bounds of the options. Beyond them a run would make no sense (a
// reading every 11 days or more, faster than a conversion), or its times
// would no longer count in whole readings.
constexpr int most_conversions = 2147483647;      // LitTension's count is a 32-bit int
constexpr long long most_readings = 1000000000000; // 10^12
constexpr double shortest_interval_s = 1e-5;       // 100 kHz: faster than two 25 us conversions
constexpr double longest_interval_s = 1e6;         // about 11.6 days
constexpr double longest_duration_s = 1e9;         // about 31.7 years

const char* const footer = R"(Readings:
  Reading k is due at start + k x interval on a monotonic clock, so a long
  run does not drift; a late reading is taken at once, and once the run is
  more than an interval behind, what fell due is skipped (the rules in full:
  docs/schedule.md). Each reading of a channel is LitTension(channel, count),
  the mean of `count` conversions; one without a value ('-' in a table, 'nan'
  in CSV, null in JSON lines) means no conversion finished within 0.1 s. At
  the end one line on stderr (and a last line of the CSV or JSON lines) sums
  the run up. The first Ctrl-C (or SIGTERM, SIGHUP) ends the run after the
  current reading; a second ends it at once. Either way every finished
  reading is written, a whole line at a time.

Output: -o FILE (-: standard output) refuses a file that is there and not
  empty, unless --overwrite, or --append (CSV and JSON lines: the rows go on
  the recording in FILE, which must have the same channels, count and form).
  A file has one writer: one that another run writes is refused.
Long runs: --split-every SPAN (2s, 90m, 1h, 1d; or a size: 100MB, 1GiB)
  writes the run as parts, each a whole recording with its own '#' lines:
  FILE's name with the run's start and the part's number (-o run.csv:
  run-20261213T035521Z-000001.csv, ...-000002.csv), a new part every SPAN
  of the run's time from its start, or before a row that would take a part
  past the size. Each part but the last ends naming the next; the last holds
  the summary. --sync-every SECONDS (default 1 with -o FILE, 0: after every
  row, never: left to the system) puts the file on the disk itself that
  often and at every part's end: a power cut then loses at most the rows of
  the last SECONDS (docs/recording-format.md#long-runs).
CSV: '#' lines (program, card, library, start time in UTC, conversions per
  reading, interval, unit), then time_utc,elapsed_s,ch0_V,ch1_V (the chosen channels).
JSON lines: a first line with the same facts, one line per reading.

Library: --library PATH; then the variable MORVANTEPORTIO_LIBRARY (not with
  --simulate); then the card's library beside adcread, then in the library
  folder of its installed tree, then on the system's search path (--simulate:
  on Linux the simulated-card library; on Windows MORVANTEPORTIO.DLL with the
  stand-in simulator\DlPortIO.dll beside adcread.exe loaded first). A library
  that is named and cannot be loaded is an error. Wherever the simulated card
  answers, adcread says SIMULATED (table header, progress, closing line, the
  CSV's '# card:' line, "simulated" in JSON lines, --check). A run with raised
  privileges (setcap, setuid) loads only the installed library and refuses
  --library, --simulate and the variable.
  The simulated card reads MORVANTE_SIM_CH0, MORVANTE_SIM_CH1 (1.25, sine:2:50,
  square|triangle:A:HZ[:OFFSET], +noise:SIGMA, replay:FILE.csv),
  MORVANTE_SIM_CARD (working, absent, stuck, status-zero, dies-after:N),
  MORVANTE_SIM_CONVERSION_US and MORVANTE_SIM_TIME (real, per-conversion) when
  it is loaded. Its signal time starts at its first conversion (the probe): a
  waveform at phase 0, a replay at its first row. Where it refuses a value, it
  says why and does not answer.

One card, one owner: on the real card adcread holds the card for itself, from
  before its first port access to its end, and is refused where another
  program holds it (exit 2, naming it): two programs converting at once spoil
  each other's readings. --share drives it without holding it, and says so
  in the header, the recording and the summary. The simulated card is each
  program's own and is never held. Host programs that call the library
  directly hold nothing.

Exit status: 0 done; 1 the output cannot be written (a full disk, or another
  run writing the file: a recording has one writer); 2 the card library cannot
  be loaded or the card does not answer Init (the message says why, as --check
  does); 64 a bad argument; 130 ended by Ctrl-C, 143 by SIGTERM, 129 by SIGHUP
  (the summary says which); 141 standard output was closed by its reader.)";

// --sync-every: seconds from 0 to a day, or "never".
constexpr double longest_sync_every_s = 86400.0;

// Text made only of the characters in `allowed`, not empty.
bool only(const std::string& text, const char* allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// A whole number in decimal digits (no sign, space or base prefix), from `low`
// to `high`: never clamped, never read in part.
CLI::Validator whole_number(long long low, long long high) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            long long value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (!only(text, "0123456789") || error != std::errc() || end != text.data() + text.size() ||
                value < low || value > high)
                return text + " is not a whole number from " + std::to_string(low) + " to " + std::to_string(high);
            return {};
        },
        "", "");
}

// A number in decimal notation (2.5, 1e-3), `zero` or from `low` to `high`.
CLI::Validator number(double low, double high, bool zero, const std::string& what) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            const bool in_range = (zero && value == 0) || (value >= low && value <= high);
            if (!only(text, "0123456789.eE+-") || error != std::errc() || end != text.data() + text.size() ||
                !std::isfinite(value) || !in_range)
                return text + " is not " + what;
            return {};
        },
        "", "");
}

// An option that takes one of the words of `words`, each standing for a value
// of `Enum`; shown as word|word|word. Any other text is refused.
template <class Enum>
void one_of(CLI::App& app, const char* name, Enum& value, const std::vector<std::pair<std::string, Enum>>& words,
            const char* help) {
    std::vector<std::string> names;
    std::string shown;
    for (const auto& [word, _] : words) {
        names.push_back(word);
        shown += (shown.empty() ? "" : "|") + word;
    }
    app.add_option(name)
        ->description(help)
        ->check(CLI::IsMember(names).description(""))
        ->each([&value, words](const std::string& given) {
            for (const auto& [word, meant] : words)
                if (word == given)
                    value = meant;
        })
        ->type_name(shown);
}

// The number a validated option holds.
double seconds_in(const std::string& text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

int bad_argument(const std::string& what) {
    std::fprintf(stderr, "adcread: %s\n%s\n", what.c_str(), usage);
    return exit_bad_argument;
}

std::optional<int> parse_options(int argc, char** argv, Options& o) {
    CLI::App app("adcread " ADCREAD_VERSION ": records the converter card's channels (ports 0x280..0x284).",
                 "adcread");
    app.footer(footer);
    app.set_version_flag("--version", "adcread " ADCREAD_VERSION);
    app.get_formatter()->column_width(26);

    auto* simulate = app.add_flag("--simulate", o.simulate, "Read the simulated card");
    auto* library = app.add_option("--library", o.library, "Load this card library")
                        ->check(CLI::Validator([](std::string& t) { return t.empty() ? "an empty path" : ""; }, "", ""))
                        ->type_name("PATH");
    simulate->excludes(library);
    one_of(app, "--channel", o.channels, {{"0", Channels::zero}, {"1", Channels::one}, {"both", Channels::both}},
           "Channel 0, 1 or both (default both)");
    app.add_option("--count", o.count, "Conversions per reading, averaged (default 10)")
        ->check(whole_number(1, most_conversions))
        ->type_name("N");
    auto* interval = app.add_option("--interval", o.interval_s,
                                    "Seconds from one reading to the next (default 1; 0: back to back)")
                         ->check(number(shortest_interval_s, longest_interval_s, true,
                                        "0 or a number of seconds from 1e-05 to 1e+06"))
                         ->type_name("SECONDS");
    auto* rate = app.add_option("--rate", o.rate_hz, "Readings per second, instead of --interval")
                     ->check(number(1 / longest_interval_s, 1 / shortest_interval_s, false,
                                    "a rate from 1e-06 to 100000 readings per second"))
                     ->type_name("HZ");
    interval->excludes(rate);
    auto* readings = app.add_option("--readings", o.readings, "How many readings (default 10)")
                         ->check(whole_number(1, most_readings))
                         ->type_name("K");
    auto* duration = app.add_option("--duration", o.duration_s, "Take readings for this long instead")
                         ->check(number(1e-6, longest_duration_s, false, "a number of seconds from 1e-06 to 1e+09"))
                         ->type_name("SECONDS");
    auto* continuous = app.add_flag("--continuous", o.continuous, "Take readings until Ctrl-C");
    readings->excludes(duration)->excludes(continuous);
    duration->excludes(continuous);
    one_of(app, "--format", o.format, {{"table", Format::table}, {"csv", Format::csv}, {"jsonl", Format::jsonl}},
           "table, csv or jsonl (default table)");
    auto* output = app.add_option("-o,--output", o.output, "Write the readings to FILE (default: standard output)")
                       ->check(CLI::Validator([](std::string& t) { return t.empty() ? "an empty file name" : ""; },
                                              "", ""))
                       ->type_name("FILE");
    auto* overwrite = app.add_flag("--overwrite", o.overwrite, "Replace FILE if it holds anything");
    auto* append = app.add_flag("--append", o.append, "Add the readings to the recording in FILE");
    overwrite->needs(output)->excludes(append);
    append->needs(output);
    std::string split_text, sync_text;
    auto* split = app.add_option("--split-every", split_text, "Write the run as parts of this span or size")
                      ->check(CLI::Validator(
                          [](std::string& t) -> std::string {
                              return split_rule(t) ? "" : t + " is not a span (2s, 90m, 1h, 1d; at least 1ms) "
                                                              "or a size (100MB, 1GiB; at least 1kB)";
                          },
                          "", ""))
                      ->type_name("SPAN");
    split->needs(output)->excludes(append);
    auto* sync = app.add_option("--sync-every", sync_text, "Put the file on the disk this often (default 1 with "
                                                             "-o FILE; 0: every row; never)")
                     ->check(CLI::Validator(
                         [](std::string& t) -> std::string {
                             if (t == "never")
                                 return {};
                             std::string copy = t;
                             return number(0, longest_sync_every_s, true, "")(copy).empty()
                                        ? ""
                                        : t + " is not a number of seconds from 0 to 86400, or never";
                         },
                         "", ""))
                     ->type_name("SECONDS");
    app.add_flag("--check", o.check, "Say which port path the library takes and why, and whether the card answers");
    app.add_flag("--share", o.share, "Drive the real card without holding it for this run alone (another program "
                                     "may be converting too)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return bad_argument(e.what());
    }
    o.rate_given = rate->count() > 0;
    if (!duration->count())
        o.duration_s = -1.0;
    const bool to_file = !o.output.empty() && o.output != "-";
    if (split->count()) {
        if (!to_file)
            return bad_argument("--split-every writes parts of a file: give -o FILE");
        if (o.format == Format::table)
            return bad_argument("--split-every splits a recording in CSV or JSON lines (--format csv|jsonl), not a table");
        o.split = *split_rule(split_text);
    }
    if (sync->count())
        o.sync_every_s = sync_text == "never" ? -1.0 : seconds_in(sync_text);
    else
        o.sync_every_s = to_file ? default_sync_every_s : -1.0;
    return std::nullopt;
}

Plan plan_of(const Options& o) {
    Plan plan;
    switch (o.channels) {
    case Channels::zero: plan.channels = {0}; break;
    case Channels::one: plan.channels = {1}; break;
    case Channels::both: plan.channels = {0, 1}; break;
    }
    plan.count = o.count;
    plan.interval_s = o.rate_given ? 1.0 / o.rate_hz : o.interval_s;
    plan.readings = o.continuous || o.duration_s >= 0 ? -1 : o.readings;
    plan.duration_s = o.duration_s;
    return plan;
}

}  // namespace adcread
