#include "options.h"

#include <CLI/CLI.hpp>

#include <utility>
#include <vector>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace morvante::adcread {

const char* const usage =
    "usage: adcread [--simulate | --library PATH] [--channel 0|1|both] [--count N] "
    "[--interval SECONDS | --rate HZ] [--readings K | --duration SECONDS | --continuous] "
    "[--format table|csv|jsonl] [-o FILE [--overwrite | --append | --split-every SPAN]] [--sync-every SECONDS] "
    "[--check] [--share] [--config BENCH.toml] [--trigger WHEN ...]  (adcread --help for more; "
    "adcread calibrate --help to fit a scale)";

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
  schedule::Reading k is due at start + k x interval on a monotonic clock, so a long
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

Bench file: --config BENCH.toml (or the variable MORVANTE_CONFIG) names the
  channels and scales their volts into their units (linear, map, polynomial,
  table: docs/bench-file.md). The readings keep their volts and gain a value
  in the unit beside them (CSV: pressure_bar beside ch0_V), and the file
  carries each channel's name, unit and scale. A bench file that is wrong in
  any way is refused (exit 64), naming its line, before any reading is taken.
Triggers: --trigger pressure>1.5 | ch1<-2 | oven:rising:200 | oven:falling:200
  (a level in the channel's unit), --hysteresis H (the signal must go H
  past the level the other way before the trigger fires again),
  --pre-trigger N (readings kept from before it), --trigger-timeout SECONDS
  (start anyway after that long, and say so), --trigger-count K (K captures
  in a row, each its own block). Time zero is the trigger's reading, marked in
  every form; the readings before it have negative times. --readings or
  --duration is each capture's length from the trigger on.
Calibration: adcread calibrate --channel N --config BENCH.toml asks for known
  inputs in turn on stdin (type the value in the unit, Enter; an empty line
  ends), averages --count conversions (default 1000) at each, fits the scale
  (--degree 1, 2 or 3), prints the fit and its worst residual in the unit and
  in codes, and writes the channel's scale into the file, keeping the rest
  of it as it was. --point VALUE (again for each) takes the inputs from the
  command line instead, each read --settle SECONDS (default 2) after it is
  announced. --unit UNIT gives the unit where the file has none yet.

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

// --pre-trigger: readings held in memory while the trigger is awaited, about
// 50 bytes each: ten million are half a gigabyte.
constexpr long long most_pre_trigger = 10000000;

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

// The bench file that --config, or else MORVANTE_CONFIG, names, read into
// o.bench. Where it cannot be read its one message is the whole error: the
// usage line would only hide it.
std::optional<int> read_the_bench(std::string path, Options& o) {
    if (path.empty())
        if (const char* named = std::getenv(config_variable))
            path = named;
    if (path.empty())
        return std::nullopt;
    std::string error;
    std::optional<bench::Bench> bench = bench::read_bench(path, error);
    if (!bench) {
        std::fprintf(stderr, "adcread: %s\n", error.c_str());
        return exit_bad_argument;
    }
    o.bench = std::move(*bench);
    return std::nullopt;
}

// adcread calibrate's command line.
std::optional<int> parse_calibrate(int argc, char** argv, Options& o) {
    CLI::App app("adcread calibrate: fits a channel's scale to known inputs and writes it into the bench file.",
                 "adcread calibrate");
    app.footer("Each known input is applied to the channel, then typed on stdin in the channel's unit (Enter; an "
               "empty line or the end of the input ends), or, with --point, applied in the order given, each read "
               "--settle seconds after adcread announces it. The fit and its worst residual go to stdout; the file "
               "is replaced at once, whole, with only the channel's scale (and unit) changed.");
    o.calibrate = true;
    o.count = 1000;
    std::string config, channel;
    app.add_option("--channel", channel, "The channel to calibrate")->required()->check(CLI::IsMember({"0", "1"}))
        ->type_name("0|1");
    app.add_option("--config", config, "The bench file (default: $MORVANTE_CONFIG)")->type_name("BENCH.toml");
    app.add_option("--point", o.points, "A known input, in the unit, read in turn (again for each)")
        ->check(number(-1e300, 1e300, true, "a number"))
        ->type_name("VALUE");
    app.add_option("--settle", o.settle_s, "Seconds from announcing a --point to reading it (default 2)")
        ->check(number(0, 3600, true, "a number of seconds from 0 to 3600"))
        ->type_name("SECONDS");
    app.add_option("--degree", o.degree, "1: linear (default); 2 or 3: polynomial")
        ->check(CLI::IsMember({1, 2, 3}))
        ->type_name("1|2|3");
    app.add_option("--count", o.count, "Conversions averaged at each point (default 1000)")
        ->check(whole_number(1, most_conversions))
        ->type_name("N");
    app.add_option("--unit", o.unit, "The channel's unit, where the bench file gives none yet")->type_name("UNIT");
    auto* simulate = app.add_flag("--simulate", o.simulate, "Calibrate on the simulated card");
    auto* library = app.add_option("--library", o.library, "Load this card library")->type_name("PATH");
    simulate->excludes(library);
    app.add_flag("--share", o.share, "Drive the real card without holding it");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return bad_argument(e.what());
    }
    o.calibrate_channel = channel == "1";
    if (config.empty() && !std::getenv(config_variable))
        return bad_argument("adcread calibrate writes the scale into a bench file: give --config BENCH.toml");
    if (const std::optional<int> status = read_the_bench(config, o))
        return status;
    if (!o.points.empty() && o.points.size() < static_cast<std::size_t>(o.degree) + 1)
        return bad_argument("a fit of degree " + std::to_string(o.degree) + " needs at least " +
                            std::to_string(o.degree + 1) + " --point values");
    const bench::Channel& ch = o.bench.channels[o.calibrate_channel];
    if (!o.unit.empty() && ch.scaled() && o.unit != ch.unit)
        return bad_argument("channel " + channel + " is in " + ch.unit + " in " + o.bench.path + ", not " + o.unit);
    if (o.unit.empty() && !ch.scaled())
        return bad_argument("channel " + channel + " has no unit in " + o.bench.path + " yet: give it with --unit");
    if (!o.unit.empty() && !bench::good_unit(o.unit))
        return bad_argument("--unit '" + o.unit + "' must be 1 to 16 ASCII characters with no space, quote, comma, "
                            "or any of ;\\#=[]{}()<>:`");
    return std::nullopt;
}

}  // namespace

int bad_argument(const std::string& what) {
    std::fprintf(stderr, "adcread: %s\n%s\n", what.c_str(), usage);
    return exit_bad_argument;
}

std::optional<int> parse_options(int argc, char** argv, Options& o) {
    if (argc > 1 && std::string(argv[1]) == "calibrate")
        return parse_calibrate(argc - 1, argv + 1, o);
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
    std::string config, trigger_text;
    auto* config_option = app.add_option("--config", config, "The bench file: channel names, units and scales "
                                                              "(default: $MORVANTE_CONFIG)")
                              ->type_name("BENCH.toml");
    (void)config_option;
    auto* trigger = app.add_option("--trigger", trigger_text, "Record captures from a trigger: NAME>LEVEL, NAME<LEVEL, "
                                                              "NAME:rising:LEVEL, NAME:falling:LEVEL")
                        ->type_name("WHEN");
    double hysteresis = 0.0;
    app.add_option("--hysteresis", hysteresis, "How far past the level the signal goes back before the trigger fires "
                                                "again (the channel's unit; default 0)")
        ->check(number(0, 1e300, true, "a number, 0 or more"))
        ->type_name("H")
        ->needs(trigger);
    app.add_option("--pre-trigger", o.pre_trigger, "Readings kept from before the trigger (default 0)")
        ->check(whole_number(0, most_pre_trigger))
        ->type_name("N")
        ->needs(trigger);
    app.add_option("--trigger-timeout", o.trigger_timeout_s, "Start anyway after this long without a trigger")
        ->check(number(1e-6, longest_interval_s, false, "a number of seconds from 1e-06 to 1e+06"))
        ->type_name("SECONDS")
        ->needs(trigger);
    app.add_option("--trigger-count", o.trigger_count, "Captures in a row (default 1)")
        ->check(whole_number(1, most_readings))
        ->type_name("K")
        ->needs(trigger);
    trigger->excludes(append)->excludes(split);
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
    if (const std::optional<int> status = read_the_bench(config, o))
        return status;
    if (trigger->count()) {
        std::string error;
        o.trigger = bench::parse_trigger(trigger_text, o.bench, error);
        if (!o.trigger)
            return bad_argument(error);
        o.trigger->hysteresis = hysteresis;
        const schedule::Plan channels = plan_of(o);
        if (std::find(channels.channels.begin(), channels.channels.end(), o.trigger->channel) == channels.channels.end())
            return bad_argument("--trigger watches channel " + std::to_string(o.trigger->channel) +
                                ", which this run does not record (--channel)");
        if (o.continuous && o.trigger_count > 1)
            return bad_argument("--continuous makes one capture that lasts until Ctrl-C: --trigger-count needs "
                                "--readings or --duration");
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

schedule::Plan plan_of(const Options& o) {
    schedule::Plan plan;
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

}  // namespace morvante::adcread
