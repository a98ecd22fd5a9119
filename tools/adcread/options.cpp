/*
 * Reads adcread's command line into Options, using CLI11, and also handles the calibrate
 * subcommand. Validators refuse malformed numbers and rules with messages that state their bounds.
 * The add_ functions register each option group and tie options together with needs and excludes.
 * After a successful parse, after_parsing runs the checks that span several options in a fixed
 * order: the bench file, then the trigger, then the file rules, then the spreadsheet rules. A
 * refusal is either printed with the usage line or handed back in the caller's complaint string.
 * plan_of and recording_plan then turn the finished Options into the schedule and recording plans.
 */
#include "options.h"

#include "common/exit_status.h"
#include "common/facts.h"
#include "common/option_number.h"
#include "common/text.h"
#include "recording/markers.h"
#include "recording/sheet.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace morvante::adcread {

using recording::Format;
using recording::MarkerQueue;
using recording::format_named_by;
using recording::good_locale_name;
using recording::split_at_rule;
using recording::split_rule;

// The one-line synopsis that bad_argument prints under every refusal it reports; --help prints
// CLI11's full listing instead.
const char* const usage =
    "usage: adcread [--simulate | --library PATH] [--channel 0|1|both] [--count N] "
    "[--interval SECONDS | --rate HZ] [--readings K | --duration SECONDS | --continuous] "
    "[--format table|csv|jsonl|spreadsheet] [--locale NAME] [--note TEXT] "
    "[-o FILE [--overwrite | --append | --split-every SPAN | --split-at HH:MM]] [--sync-every SECONDS] [--markers] "
    "[--check] [--share] [--config BENCH.toml] [--trigger WHEN ...]  (adcread --help for more; "
    "adcread calibrate --help to fit a scale)";

namespace {

// The footer of --help. Its {fields} are filled from common/facts.h.
const char* const footer = R"(Readings:
  Reading k is due at start + k x interval on a monotonic clock, so a long
  run does not drift; a late reading is taken at once, and once the run is
  more than an interval behind, what fell due is skipped (the rules in full:
  docs/schedule.md). Each reading of a channel is LitTension(channel, count),
  the mean of `count` conversions; one without a value ('-' in a table, 'nan'
  in CSV, null in JSON lines) means no conversion finished within 0.1 s; a
  value in a bench file's unit is written so also where the volts lie
  outside its scale's table or the scale gives no finite number (the volts
  stay in their own column). At the end one line on stderr (and a last line
  of the CSV or JSON lines) sums the run up. The first Ctrl-C (or SIGTERM,
  SIGHUP) ends the run after the current reading; a second ends it at once.
  Either way every finished reading is written, a whole line at a time.

Output: -o FILE (-: standard output) refuses a file that is there and not
  empty, unless --overwrite, or --append (CSV and JSON lines: the rows go on
  the recording in FILE, which must have the same channels, count, bench and
  form; of a run split into parts, the last part).
  Without --format, FILE's extension gives the form: .csv CSV, .jsonl or
  .json JSON lines, any other the table (and standard output the table).
  A file has one writer: one that another run writes is refused.
Long runs: --split-every SPAN (2s, 90m, 1h, 1d; or a size: 100MB, 1GiB)
  writes the run as parts, each a whole recording with its own '#' lines:
  FILE's name with the run's start and the part's number (-o run.csv:
  run-20261213T035521Z-000001.csv, ...-000002.csv), a new part every SPAN
  of the run's time from its start, or before a row that would take a part
  past the size. --split-at midnight (or HH:MM, 24 h) writes a part per
  local calendar day instead, cut at each local midnight (or HH:MM) and named
  by the date (run-2026-12-11.csv); the day the clocks change is one part of
  23 or 25 hours. Each part but the last ends naming the next; the last holds
  the summary. --sync-every SECONDS (default {default_sync_every_s} with -o FILE, 0: after every
  row, never: left to the system) puts the file on the disk itself that
  often and at every part's end: a power cut then loses at most the rows of
  the last SECONDS (docs/recording-format.md#long-runs).
Markers: with --markers each line typed on standard input (or piped in)
  marks the next row written: a last column 'marker' (JSON lines: a
  "marker" key), the markers listed before the summary. Markers given
  before one row are joined with ' | '; each is cut to {longest_marker_bytes}
  bytes, control characters made spaces; at most {most_markers_queued} wait
  for a row (more are dropped, and said so).
CSV: '#' lines (program, card, library, start time in UTC, conversions per
  reading, interval, unit, --note's text), then time_utc,elapsed_s,ch0_V,ch1_V
  (the chosen channels).
JSON lines: a first line with the same facts, one line per reading.
Spreadsheet (--format spreadsheet -o FILE): what LibreOffice Calc and Excel
  open as it is: the header line first (time_local,elapsed_s,ch0_V,...), the
  local time to the millisecond, an empty cell where a reading has no value,
  CRLF, and the locale's separators: ';' and a decimal comma where it writes
  one (de, fr, ...), else ',' and '.'. --locale NAME (de_DE, fr_FR.UTF-8,
  en_US, C) gives the locale, else LC_ALL, LC_NUMERIC, LANG (on Windows the
  user's own settings). The '#' lines go into FILE.meta.txt beside it, with
  the time zone, the separators and the plain CSV's columns. Not to standard
  output, not with --append.
--note TEXT keeps a line of text in the header of every form (control
  characters, C1's U+0080..U+009F too, become spaces, bytes that are not UTF-8
  '?', at most {note_bytes} bytes).

Bench file: --config BENCH.toml (or the variable {config_variable}) names the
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

// ---- How an option is read ------------------------------------------------------

// Text made only of the characters in `allowed`, not empty.
bool only(const std::string& text, const char* allowed) {
    // An empty text is refused outright, because find_first_not_of would find nothing in it and
    // count it as made only of `allowed`.
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// Why `text` is not a whole number in digits from `low` to `high`. A text
// that means one in another notation (1e12, 5.0, +5) is told how to write it:
// "1e12 is not ... from 1 to 1000000000000" read as though 1e12 were past
// the bound it equals.
std::string whole_refusal(const std::string& text, long long low, long long high) {
    const std::string bounds = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    // Digits alone reach this point only when read_number has refused them, so only the range is
    // stated: with 1 to 10, "12" gives "12 is not a whole number from 1 to 10".
    if (only(text, "0123456789"))
        return text + " is not " + bounds;
    char* end = nullptr;
    // strtod reads the other notations a number can take (exponent, fraction, sign) to tell
    // whether the text still names a whole value inside the bounds.
    const double value = std::strtod(text.c_str(), &end);
    // Whole means the full text was consumed, the value is finite and it has no fraction: "5.0",
    // "+5" and "1e3" pass, while "5.5", "5x" and "inf" do not.
    const bool whole = !text.empty() && end == text.c_str() + text.size() && std::isfinite(value) &&
                       value == std::floor(value);
    if (whole && value >= static_cast<double>(low) && value <= static_cast<double>(high)) {
        char digits[32];
        // %.0f writes the value with no exponent or fraction, so "1e3" is suggested as 1000, the
        // spelling the digits-only check accepts.
        std::snprintf(digits, sizeof digits, "%.0f", value);
        return text + " is not written in digits 0-9: write it as " + digits + " (" + bounds + ")";
    }
    // Anything else (a fraction, a value past the bounds, text that is no number) gets the range
    // plus the digits-only rule: "5.5" with 1 to 10 reads "5.5 is not a whole number from 1 to 10,
    // written in digits 0-9".
    return text + " is not " + bounds + ", written in digits 0-9";
}

// A whole number in decimal digits (no sign, space or base prefix), from `low`
// to `high`: never clamped, never read in part.
CLI::Validator whole_number(long long low, long long high) {
    // The empty description and name keep CLI11 from adding validator text to the option's help
    // line; returning an empty string accepts the text.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double value = 0;
            const options::NumberBounds bounds{static_cast<double>(low), static_cast<double>(high), true};
            // read_number does the check itself; whole_refusal only words the message once it has
            // refused.
            return options::read_number(text, bounds, value) ? std::string() : whole_refusal(text, low, high);
        },
        "", "");
}

// A number in decimal notation (2.5, 1e-3), `zero` or from `low` to `high`.
CLI::Validator number(double low, double high, bool zero, const std::string& what, bool by_interval = false) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double value = 0;
            const options::NumberBounds bounds{low, high, false, zero, by_interval};
            // Unlike a whole number, a refused decimal gets one fixed message built from `what`,
            // which number_option has already filled with the bounds.
            return options::read_number(text, bounds, value) ? std::string() : text + " is not " + what;
        },
        "", "");
}

// Any text but the empty one, which is refused as `what`.
CLI::Validator not_empty(const char* what) {
    // The lambda keeps `what` as a pointer, so callers pass string literals, which outlive the
    // app.
    return CLI::Validator([what](std::string& t) -> std::string { return t.empty() ? what : ""; }, "", "");
}

// The bounds of a number option: from `low` to `high`, or 0 where `zero`;
// a rate's, `by_interval`, are the reciprocals of its interval's.
struct Bounds {
    double low, high;
    bool zero;
    // Set only for --rate, whose range comes from inverting the interval range; it is passed to
    // read_number as the fifth bound.
    bool by_interval = false;
};

// `sentence` with its {low} and {high} filled in: the bounds an option's help
// and its refusal state, from the facts that set them.
std::string with_bounds(std::string_view sentence, long long low, long long high) {
    // The long long overload serves whole-number options and the Bounds one serves number options;
    // both fill the same two fields of a help or refusal sentence.
    return text::fill(sentence, {{"low", low}, {"high", high}});
}
std::string with_bounds(std::string_view sentence, const Bounds& b) {
    return text::fill(sentence, {{"low", b.low}, {"high", b.high}});
}

// A whole-number option from `low` to `high`, shown as `type`.
template <class Whole>
CLI::Option* whole_option(CLI::App& app, const char* name, const char* type, Whole& value, long long low,
                          long long high, std::string_view help) {
    // The help text and the check are built from the same low and high, so the limit the help
    // states is the limit enforced.
    return app.add_option(name, value, with_bounds(help, low, high))->check(whole_number(low, high))->type_name(type);
}

// A number option in `bounds`, shown as `type`; a text that is not such a
// number is refused as not `what`.
CLI::Option* number_option(CLI::App& app, const char* name, const char* type, double& value, const Bounds& bounds,
                           std::string_view help, std::string_view what) {
    // The `what` sentence is filled with the bounds as well, so a refusal names the real limits
    // and not the {low} and {high} placeholders.
    return app.add_option(name, value, with_bounds(help, bounds))
        ->check(number(bounds.low, bounds.high, bounds.zero, with_bounds(what, bounds), bounds.by_interval))
        ->type_name(type);
}

// An option that takes one of the words of `words`, each standing for a value
// of `Enum`; shown as word|word|word. Any other text is refused.
template <class Enum>
CLI::Option* one_of(CLI::App& app, const char* name, Enum& value, const std::vector<std::pair<std::string, Enum>>& words,
                    const char* help) {
    // `names` feeds CLI::IsMember, and `shown` becomes the type name, so the words 0, 1 and both
    // appear as 0|1|both.
    std::vector<std::string> names;
    std::string shown;
    for (const auto& [word, _] : words) {
        names.push_back(word);
        shown += (shown.empty() ? "" : "|") + word;
    }
    // The option has no variable of its own. IsMember, added first, refuses any word not listed,
    // and the each callback then sets `value` to the enum the word stands for.
    return app.add_option(name)
        ->description(help)
        ->check(CLI::IsMember(names).description(""))
        ->each([&value, words](const std::string& given) {
            // `value` is held by reference, so it must outlive parsing; callers pass fields of the
            // Options being filled. `words` is captured by copy because callers pass a temporary
            // braced list.
            for (const auto& [word, meant] : words)
                if (word == given)
                    value = meant;
        })
        ->type_name(shown);
}

// --split-every: a span or a size that split_rule takes.
CLI::Validator split_check() {
    // The refusal is worded once from facts, with the limits in milliseconds and kilobytes:
    // shortest_part_s is multiplied by 1e3 and smallest_part_bytes is divided by 1e3.
    const std::string refusal =
        text::fill(" is not a span (2s, 90m, 1h, 1d; from {ms}ms to {s}s) or a size (100MB, 1GiB; at least {kb}kB)",
                   {{"ms", facts::shortest_part_s * 1e3}, {"s", facts::longest_part_s},
                    {"kb", facts::smallest_part_bytes / 1e3}});
    // split_rule is asked here only whether it gives a rule; take_the_file_rules calls it again on
    // the same text and stores the result in o.split.
    return CLI::Validator([refusal](std::string& t) { return split_rule(t) ? std::string() : t + refusal; }, "", "");
}

// --split-at: a local time of day that split_at_rule takes.
CLI::Validator split_at_check() {
    // split_at_rule both accepts the text here and, after parsing, supplies the rule stored in
    // o.split.
    return CLI::Validator(
        [](std::string& t) {
            return split_at_rule(t) ? std::string()
                                    : t + " is not midnight or a time of day HH:MM, 24 h, from 00:00 to 23:59";
        },
        "", "");
}

// --sync-every: seconds in `bounds`, or "never".
CLI::Validator sync_check(const Bounds& bounds) {
    const std::string refusal = with_bounds(" is not a number of seconds from {low} to {high}, or never", bounds);
    return CLI::Validator(
        [bounds, refusal](std::string& t) -> std::string {
            // "never" is accepted before the number check because it is not a number;
            // take_the_file_rules later turns it into -1.
            if (t == "never")
                return {};
            // A CLI11 validator may rewrite the text it is handed, so the number check runs on a
            // copy and `t` stays as typed for the refusal.
            std::string copy = t;
            // number() gets an empty `what`: its own message is thrown away, and only whether that
            // message is empty matters.
            return number(bounds.low, bounds.high, bounds.zero, "")(copy).empty() ? "" : t + refusal;
        },
        "", "");
}

// The number a validated option holds.
double seconds_in(const std::string& text) {
    double value = 0;
    // from_chars ignores the locale, so "2.5" is read as 2.5 even under a decimal-comma locale;
    // `value` stays 0 where nothing is read.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// ---- The options, group by group, in the order --help lists them -----------------

// What the checks after parsing read: the texts of the options taken apart
// later, and the options whose presence counts.
struct Given {
    // Texts kept raw for a second reading after the parse: the bench path, the trigger expression,
    // the two split rules and the sync setting.
    std::string config, trigger_text, split_text, split_at_text, sync_text;
    // Stored here and copied onto o.trigger->hysteresis only in take_the_trigger, once a trigger
    // exists to hold it.
    double hysteresis = 0.0;
    // Option handles owned by the CLI::App. after_parsing reads them through count(), and it runs
    // in parse_options while that app is still alive.
    CLI::Option* rate = nullptr;
    CLI::Option* duration = nullptr;
    CLI::Option* format = nullptr;
    CLI::Option* append = nullptr;
    CLI::Option* split = nullptr;
    CLI::Option* split_at = nullptr;
    CLI::Option* sync = nullptr;
    CLI::Option* trigger = nullptr;
    CLI::Option* locale = nullptr;
    std::string* complaint = nullptr;  // where a refusal goes in place of stderr (parse_options)
};

// A refusal: said on stderr with the usage line (bad_argument), or kept in
// `complaint` where the caller takes it.
int refuse(std::string* complaint, const std::string& what) {
    // With no complaint string, the refusal goes to stderr with the usage line. With one, nothing
    // is printed: the caller gets the text and the same bad-argument status.
    if (!complaint)
        return bad_argument(what);
    *complaint = what;
    return exit_status::bad_argument;
}

// Which card library: the simulated card's, or one named.
void add_library_options(CLI::App& app, Options& o) {
    // Each add_ function registers one group. CLI11 enforces the needs and excludes set in them
    // while parsing, before after_parsing runs.
    auto* simulate = app.add_flag("--simulate", o.simulate, "Read the simulated card");
    auto* library = app.add_option("--library", o.library, "Load this card library")
                        ->check(not_empty("an empty path"))
                        ->type_name("PATH");
    // With this line, giving both --simulate and --library is a parse error, so a run names at
    // most one source for the card library.
    simulate->excludes(library);
}

// The run: its channels, the conversions in a reading, how often, how long.
void add_run_options(CLI::App& app, Options& o, Given& given) {
    using namespace facts;
    one_of(app, "--channel", o.channels, {{"0", Channels::zero}, {"1", Channels::one}, {"both", Channels::both}},
           "Channel 0, 1 or both (default both)");
    whole_option(app, "--count", "N", o.count, 1, most_conversions,
                 "Conversions per reading, averaged, {low} to {high} (default 10)");
    // The interval bounds also allow 0 (zero is true), meaning back-to-back readings, besides the
    // range from shortest to longest.
    auto* interval = number_option(app, "--interval", "SECONDS", o.interval_s,
                                   {shortest_interval_s, longest_interval_s, true},
                                   "Seconds from one reading to the next, {low} to {high} (default 1; 0: back to back); on the real card a reading takes at least --count x channels x 4 us",
                                   "0 or a number of seconds from {low} to {high}");
    // --rate's range is the interval range inverted: the longest interval gives the lowest rate
    // and the shortest the highest, so 0.5 to 10 s becomes 0.1 to 2 Hz; 0 is refused because it
    // has no interval.
    given.rate = number_option(app, "--rate", "HZ", o.rate_hz, {1 / longest_interval_s, 1 / shortest_interval_s, false, true},
                               "Readings per second, {low} to {high}, instead of --interval",
                               "a rate from {low} to {high} readings per second");
    // --interval and --rate state the same thing two ways, so only one may be given; after
    // parsing, rate_given records which one plan_of uses.
    interval->excludes(given.rate);
    auto* readings = whole_option(app, "--readings", "K", o.readings, 1, most_readings,
                                  "How many readings, {low} to {high} (default 10)");
    given.duration = number_option(app, "--duration", "SECONDS", o.duration_s,
                                   {shortest_duration_s, longest_duration_s, false},
                                   "Take readings for this long instead, {low} to {high} s",
                                   "a number of seconds from {low} to {high}");
    auto* continuous = app.add_flag("--continuous", o.continuous, "Take readings until Ctrl-C");
    // With the next line, at most one of --readings, --duration and --continuous can be given;
    // when none is, the --readings default applies.
    readings->excludes(given.duration)->excludes(continuous);
    given.duration->excludes(continuous);
}

// Where the readings go, in which form, in parts, and how often to the disk.
void add_output_options(CLI::App& app, Options& o, Given& given) {
    // The handle is kept so take_the_file_rules can tell an explicit --format from the default,
    // and derive the form from FILE's name only when --format is absent.
    given.format = one_of(app, "--format", o.format,
                          {{"table", Format::table}, {"csv", Format::csv}, {"jsonl", Format::jsonl},
                           {"spreadsheet", Format::spreadsheet}},
                          "table, csv, jsonl or spreadsheet (default: by FILE's extension, .csv or .jsonl/.json; "
                          "else table)");
    auto* output = app.add_option("-o,--output", o.output, "Write the readings to FILE (default: standard output)")
                       ->check(not_empty("an empty file name"))
                       ->type_name("FILE");
    auto* overwrite = app.add_flag("--overwrite", o.overwrite, "Replace FILE if it holds anything");
    given.append = app.add_flag("--append", o.append, "Add the readings to the recording in FILE");
    // --overwrite and --append both concern an existing FILE, so each needs -o, and the two
    // exclude each other.
    overwrite->needs(output)->excludes(given.append);
    given.append->needs(output);
    given.split = app.add_option("--split-every", given.split_text, "Write the run as parts of this span or size")
                      ->check(split_check())
                      ->type_name("SPAN");
    // Splitting writes new part files and cannot be combined with --append. --split-at also
    // excludes --split-every, so o.split is set from one rule at most.
    given.split->needs(output)->excludes(given.append);
    given.split_at = app.add_option("--split-at", given.split_at_text,
                                    "Write the run as a part per local day, cut at midnight or HH:MM")
                         ->check(split_at_check())
                         ->type_name("midnight|HH:MM");
    given.split_at->needs(output)->excludes(given.append)->excludes(given.split);
    // The sync bounds allow 0, meaning after every row; "never" is handled by sync_check itself.
    const Bounds sync{0, facts::longest_sync_every_s, true};
    // This help is filled by hand instead of through with_bounds because it also names the
    // default.
    const std::string sync_help = text::fill("Put the file on the disk this often, {low} to {high} s (default "
                                             "{default} with -o FILE; 0: every row; never)",
                                             {{"low", sync.low}, {"high", sync.high},
                                              {"default", facts::default_sync_every_s}});
    given.sync = app.add_option("--sync-every", given.sync_text, sync_help)
                     ->check(sync_check(sync))
                     ->type_name("SECONDS");
    app.add_flag("--markers", o.markers, "A marker column: each line typed on standard input marks the next row");
}

// The spreadsheet form's separators, and a note in the header of every form.
void add_sheet_options(CLI::App& app, Options& o, Given& given) {
    // Only the form of the name is checked here. Whether --locale goes with --format spreadsheet
    // is checked after parsing, once the form is known.
    given.locale = app.add_option("--locale", o.locale, "The spreadsheet form's separators as in this locale (de_DE: "
                                                        "';' and a decimal comma; default: the system's)")
                       ->check(CLI::Validator(
                           [](std::string& name) -> std::string {
                               return good_locale_name(name)
                                          ? ""
                                          : name + " is not a locale's name: give LANGUAGE[_REGION][.CODESET]"
                                                   "[@MODIFIER] (de_DE, fr_FR.UTF-8, en_US), C or POSIX";
                           },
                           "", ""))
                       ->type_name("NAME");
    // The byte limit named in this help is passed to clean_line after parsing; here only an empty
    // note is refused.
    app.add_option("--note", o.note, text::fill("A line of text kept in the recording's header (at most {bytes} "
                                                "bytes)", {{"bytes", static_cast<long long>(facts::longest_note_bytes)}}))
        ->check(not_empty("an empty note: give the text, or leave --note out"))
        ->type_name("TEXT");
}

// The bench file, and a trigger on one of its channels.
void add_trigger_options(CLI::App& app, Options& o, Given& given) {
    using namespace facts;
    // --config is kept as text. The bench is read after parsing, and this path is passed on even
    // when it is empty.
    app.add_option("--config", given.config,
                   text::fill("The bench file: channel names, units and scales (default: ${variable})",
                              {{"variable", config_variable}}))
        ->type_name("BENCH.toml");
    // The trigger expression is parsed only after the bench is read, because it is read against
    // the bench's channels and levels are in the channel's unit.
    given.trigger = app.add_option("--trigger", given.trigger_text, "Record captures from a trigger: NAME>LEVEL, "
                                                                    "NAME<LEVEL, NAME:rising:LEVEL, NAME:falling:LEVEL")
                        ->type_name("WHEN");
    // The bounds 0 to 1e300, with zero allowed, accept any non-negative number up to that size.
    number_option(app, "--hysteresis", "H", given.hysteresis, {0, 1e300, true},
                  "How far past the level the signal goes back before the trigger fires again (the channel's unit; "
                  "default 0)",
                  "a number, 0 or more")
        ->needs(given.trigger);
    // Each of the four trigger details needs --trigger, so giving one of them alone is a parse
    // error.
    whole_option(app, "--pre-trigger", "N", o.pre_trigger, 0, most_pre_trigger,
                 "Readings kept from before the trigger, {low} to {high} (default 0), held in memory: about 24 "
                 "bytes each")
        ->needs(given.trigger);
    number_option(app, "--trigger-timeout", "SECONDS", o.trigger_timeout_s,
                  {shortest_duration_s, longest_interval_s, false},
                  "Start anyway after this long without a trigger, {low} to {high} s",
                  "a number of seconds from {low} to {high}")
        ->needs(given.trigger);
    whole_option(app, "--trigger-count", "K", o.trigger_count, 1, most_readings,
                 "Captures in a row, {low} to {high} (default 1)")
        ->needs(given.trigger);
    // A triggered run cannot be combined with --append, --split-every or --split-at.
    given.trigger->excludes(given.append)->excludes(given.split)->excludes(given.split_at);
}

// What is done with the card besides reading it.
void add_card_options(CLI::App& app, Options& o) {
    app.add_flag("--check", o.check, "Say which port path the library takes and why, and whether the card answers");
    app.add_flag("--share", o.share, "Drive the real card without holding it for this run alone (another program "
                                     "may be converting too)");
}

// ---- After parsing: what one option says of another ---------------------------

// The bench file that --config, or else the variable, names, read into
// o.bench. Where it cannot be read its one message is the whole error: the
// usage line would only hide it.
std::optional<int> read_the_bench(const std::string& path, Options& o, std::string* complaint = nullptr) {
    // The bench is read whether or not --config was given; an empty path goes on to
    // read_configured_bench as it is.
    std::string error;
    if (bench::read_configured_bench(path, o.bench, error))
        return std::nullopt;
    // With a complaint string, the message is handed back instead of printed, as refuse does, but
    // without any usage text.
    if (complaint) {
        *complaint = error;
        return exit_status::bad_argument;
    }
    std::fprintf(stderr, "adcread: %s\n", error.c_str());
    return exit_status::bad_argument;
}

// --trigger, read against the bench and the channels the run records.
std::optional<int> take_the_trigger(Options& o, const Given& given) {
    std::string error;
    // parse_trigger returns an empty value and fills `error` on a bad expression; its message is
    // passed on unchanged.
    o.trigger = bench::parse_trigger(given.trigger_text, o.bench, error);
    if (!o.trigger)
        return refuse(given.complaint, error);
    o.trigger->hysteresis = given.hysteresis;
    // plan_of is used here only for its channel list. The rate and duration it also reads are not
    // yet settled at this point and play no part.
    const schedule::Plan channels = plan_of(o);
    // The trigger's channel must be one the run records: with --channel 0, a trigger on channel 1
    // is refused.
    if (std::find(channels.channels.begin(), channels.channels.end(), o.trigger->channel) == channels.channels.end())
        return refuse(given.complaint, "--trigger watches channel " + std::to_string(o.trigger->channel) +
                            ", which this run does not record (--channel)");
    // A --continuous capture ends only at Ctrl-C, so a second capture could never begin.
    if (o.continuous && o.trigger_count > 1)
        return refuse(given.complaint, "--continuous makes one capture that lasts until Ctrl-C: --trigger-count needs "
                            "--readings or --duration");
    return std::nullopt;
}

// The form where --format does not give it, and --append, --split-every and
// --sync-every, which depend on where the readings go.
std::optional<int> take_the_file_rules(Options& o, const Given& given) {
    // No -o and "-o -" both mean standard output.
    const bool to_file = !o.output.empty() && o.output != "-";
    // Only an absent --format lets the name choose: --format table -o run.csv stays a table.
    if (to_file && !given.format->count())
        o.format = format_named_by(o.output);  // -o run.csv is a CSV file, as its name says
    if (given.append->count() && !to_file)
        return refuse(given.complaint, "--append adds to the recording in a file: give -o FILE");
    // A split needs a file, and a table is refused as the form to split.
    if (given.split->count()) {
        if (!to_file)
            return refuse(given.complaint, "--split-every writes parts of a file: give -o FILE");
        if (o.format == Format::table)
            return refuse(given.complaint, "--split-every splits a recording in CSV, JSON lines or the spreadsheet form (--format csv|jsonl|spreadsheet), not a table");
        // The validator has already accepted this text, so split_rule yields a value here; the
        // same holds for split_at_rule below.
        o.split = *split_rule(given.split_text);
    }
    if (given.split_at->count()) {
        if (!to_file)
            return refuse(given.complaint, "--split-at writes a part per day: give -o FILE");
        if (o.format == Format::table)
            return refuse(given.complaint, "--split-at splits a recording in CSV, JSON lines or the spreadsheet form (--format csv|jsonl|spreadsheet), not a table");
        o.split = *split_at_rule(given.split_at_text);
    }
    // -1 stands for no sync: it comes from "never", or from the default when the readings go to
    // standard output. Otherwise the seconds are used as given: --sync-every 0 syncs after every
    // row, and no option with -o run.csv gives the default from facts.
    if (given.sync->count())
        o.sync_every_s = given.sync_text == "never" ? -1.0 : seconds_in(given.sync_text);
    else
        o.sync_every_s = to_file ? facts::default_sync_every_s : -1.0;
    return std::nullopt;
}

// What the spreadsheet form asks of the other options, and the note as a
// recording keeps it.
std::optional<int> take_the_sheet_rules(Options& o, const Given& given) {
    // Runs after take_the_file_rules, so o.format already reflects FILE's extension when the
    // spreadsheet checks read it.
    const bool to_file = !o.output.empty() && o.output != "-";
    if (o.format == Format::spreadsheet && !to_file)
        return refuse(given.complaint, "--format spreadsheet writes a file and its meta file beside it: give -o FILE");
    if (o.format == Format::spreadsheet && o.append)
        return refuse(given.complaint, "--append adds to a plain CSV or JSON lines recording only, not to the "
                                       "spreadsheet form");
    // --locale with any other form is refused, since only the spreadsheet form uses its
    // separators.
    if (given.locale->count() && o.format != Format::spreadsheet)
        return refuse(given.complaint, "--locale sets the spreadsheet form's separators: give --format spreadsheet");
    // Checked on the raw note. Any note that was given is non-empty, because its validator refused
    // an empty one.
    if (!o.note.empty() && o.append)
        return refuse(given.complaint, "--note goes into the header a recording begins with, and --append writes "
                                       "none: give the note to the run that begins the recording");
    // The cleaned note is what every form's header stores, and the check below runs on it.
    o.note = text::clean_line(o.note, facts::longest_note_bytes);
    // A note of spaces alone (or of control characters, each made a space)
    // says nothing, and a reader of CSV, which takes the spaces around a
    // '#' line's text away, would find no note at all.
    if (!o.note.empty() && o.note.find_first_not_of(' ') == std::string::npos)
        return refuse(given.complaint, "--note: a note of spaces or control characters alone: give the text, or "
                                       "leave --note out");
    return std::nullopt;
}

// The checks that need more than one option, or a file, once all are read.
std::optional<int> after_parsing(Options& o, const Given& given) {
    // Order matters: the bench comes first because a trigger is read against it, and the file
    // rules come before the sheet rules because they may set o.format from FILE's name.
    if (const std::optional<int> status = read_the_bench(given.config, o, given.complaint))
        return status;
    if (given.trigger->count())
        if (const std::optional<int> status = take_the_trigger(o, given))
            return status;
    // Records whether --rate was given, so plan_of knows whether to use the rate or the interval.
    o.rate_given = given.rate->count() > 0;
    // A duration of -1 marks it as not given, so plan_of counts readings instead of timing the
    // run.
    if (!given.duration->count())
        o.duration_s = -1.0;
    if (const std::optional<int> status = take_the_file_rules(o, given))
        return status;
    return take_the_sheet_rules(o, given);
}

// ---- adcread calibrate --------------------------------------------------------

// What calibrate's options say of each other and of the bench file.
std::optional<int> check_calibration(Options& o, const std::string& config, const std::string& channel) {
    // calibrate always writes into a bench file, so one must be named, either by --config or by
    // the variable.
    if (config.empty() && !std::getenv(facts::config_variable))
        return bad_argument("adcread calibrate writes the scale into a bench file: give --config BENCH.toml");
    // Read with no complaint string, so an unreadable bench is reported on stderr.
    if (const std::optional<int> status = read_the_bench(config, o))
        return status;
    // The count is checked only when --point values are given: a fit of degree d needs d+1 points,
    // so --degree 3 needs four. Without --point, the inputs are typed in and are not counted here.
    if (!o.points.empty() && o.points.size() < static_cast<std::size_t>(o.degree) + 1)
        return bad_argument("a fit of degree " + std::to_string(o.degree) + " needs at least " +
                            std::to_string(o.degree + 1) + " --point values");
    // calibrate_channel is 0 or 1, as --channel allows.
    const bench::Channel& ch = o.bench.channels[o.calibrate_channel];
    // A given --unit must match a scaled channel's unit; an unscaled channel needs one; and any
    // given unit must pass good_unit.
    if (!o.unit.empty() && ch.scaled() && o.unit != ch.unit)
        return bad_argument("channel " + channel + " is in " + ch.unit + " in " + o.bench.path + ", not " + o.unit);
    if (o.unit.empty() && !ch.scaled())
        return bad_argument("channel " + channel + " has no unit in " + o.bench.path + " yet: give it with --unit");
    if (!o.unit.empty() && !bench::good_unit(o.unit))
        return bad_argument("--unit '" + o.unit + "' must be 1 to 16 ASCII characters with no space, quote, comma, "
                            "or any of ;\\#=[]{}()<>:`");
    // The scaled column's name is the channel's name and the unit joined by '_' (oven and C give
    // oven_C), and it must not clash with another column.
    if (!o.unit.empty() && !ch.scaled())  // refused before any point is measured, not when the fit is written
        if (const std::string why = bench::column_clash(o.bench, o.calibrate_channel, ch.name + "_" + o.unit);
            !why.empty())
            return bad_argument(o.bench.path + ": " + why);
    return std::nullopt;
}

// adcread calibrate's command line.
std::optional<int> parse_calibrate(int argc, char** argv, Options& o) {
    CLI::App app("adcread calibrate: fits a channel's scale to known inputs and writes it into the bench file.",
                 "adcread calibrate");
    app.footer("Each known input is applied to the channel, then typed on stdin in the channel's unit (Enter; an "
               "empty line or the end of the input ends), or, with --point, applied in the order given, each read "
               "--settle seconds after adcread announces it. The fit and its worst residual go to stdout; the file "
               "is replaced at once, whole, with only the channel's scale changed (and its unit given where it had "
               "none): through a symbolic link the file it leads to, its owner and permissions kept. A file that "
               "cannot take the scale (read-only, or in a folder this user may not write) is refused before any "
               "point is taken; where it cannot be written once they are, the message gives the scale to put in "
               "by hand.");
    // The flag and the count of 1000 are set before the options are added, so a given --count
    // overrides calibrate's own default.
    o.calibrate = true;
    o.count = 1000;
    std::string config, channel;
    // --channel is required and limited to the texts 0 and 1; it becomes an index after parsing.
    app.add_option("--channel", channel, "The channel to calibrate")->required()->check(CLI::IsMember({"0", "1"}))
        ->type_name("0|1");
    app.add_option("--config", config, text::fill("The bench file (default: ${variable})",
                                                  {{"variable", facts::config_variable}}))
        ->type_name("BENCH.toml");
    // Each --point may be any number in decimal notation, zero included, and is appended to
    // o.points in the order given.
    app.add_option("--point", o.points, "A known input, in the unit, read in turn (again for each)")
        ->check(number(-1e300, 1e300, true, "a number"))
        ->type_name("VALUE");
    number_option(app, "--settle", "SECONDS", o.settle_s, {0, facts::longest_settle_s, true},
                  "Seconds from announcing a --point to reading it (default 2)",
                  "a number of seconds from {low} to {high}");
    app.add_option("--degree", o.degree, "1: linear (default); 2 or 3: polynomial")
        ->check(whole_number(1, 3))
        ->type_name("1|2|3");
    whole_option(app, "--count", "N", o.count, 1, facts::most_conversions,
                 "Conversions averaged at each point (default 1000)");
    app.add_option("--unit", o.unit, "The channel's unit, where the bench file gives none yet")->type_name("UNIT");
    auto* simulate = app.add_flag("--simulate", o.simulate, "Calibrate on the simulated card");
    auto* library = app.add_option("--library", o.library, "Load this card library")->type_name("PATH");
    simulate->excludes(library);
    app.add_flag("--share", o.share, "Drive the real card without holding it");
    // CLI11 throws CLI::Success for --help; app.exit prints the help and returns its status.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Parse errors are worded by option_refusal and are always printed, since calibrate takes
        // no complaint string.
        return bad_argument(text::option_refusal(e.what()));
    }
    // "1" gives index 1; the only other text the check lets through is "0", which gives 0.
    o.calibrate_channel = channel == "1";
    return check_calibration(o, config, channel);
}

}  // namespace

// Prints the refusal and the usage line on stderr and returns the bad-argument exit status, which
// the footer gives as 64.
int bad_argument(const std::string& what) {
    std::fprintf(stderr, "adcread: %s\n%s\n", what.c_str(), usage);
    return exit_status::bad_argument;
}

// Returns no value when the run should go on, or else the exit status to end with: 0 after --help
// or --version, or the bad-argument status after a refusal.
std::optional<int> parse_options(int argc, char** argv, Options& o, std::string* complaint) {
    // "calibrate" as the first word hands the rest to parse_calibrate, with argv shifted so the
    // subcommand stands where CLI11 expects the program name; complaint is not passed on.
    if (argc > 1 && std::string(argv[1]) == "calibrate")
        return parse_calibrate(argc - 1, argv + 1, o);
    CLI::App app("adcread " ADCREAD_VERSION ": records the converter card's channels (ports 0x280..0x284).",
                 "adcread");
    // The footer's fields are filled once here, each from the fact or queue limit that sets it.
    app.footer(text::fill(footer, {{"config_variable", facts::config_variable},
                                   {"default_sync_every_s", facts::default_sync_every_s},
                                   {"longest_marker_bytes", facts::longest_marker_bytes},
                                   {"most_markers_queued", static_cast<long long>(MarkerQueue::most_queued)},
                                   {"note_bytes", static_cast<long long>(facts::longest_note_bytes)}}));
    app.set_version_flag("--version", "adcread " ADCREAD_VERSION);
    app.get_formatter()->column_width(26);
    // Given lives in this frame beside the app, so its option handles stay valid through
    // after_parsing.
    Given given;
    given.complaint = complaint;
    add_library_options(app, o);
    add_run_options(app, o, given);
    add_output_options(app, o, given);
    add_sheet_options(app, o, given);
    add_trigger_options(app, o, given);
    add_card_options(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return refuse(complaint, text::option_refusal(e.what()));
    }
    // The parse succeeded; the checks across options now decide whether the run goes on.
    return after_parsing(o, given);
}

// Turns Options into the schedule: the channel list, conversions per reading, interval and the
// length of the run.
schedule::Plan plan_of(const Options& o) {
    schedule::Plan plan;
    switch (o.channels) {
    case Channels::zero: plan.channels = {0}; break;
    case Channels::one: plan.channels = {1}; break;
    case Channels::both: plan.channels = {0, 1}; break;
    }
    plan.count = o.count;
    // A rate is turned into its interval: --rate 4 gives 0.25 s.
    plan.interval_s = o.rate_given ? 1.0 / o.rate_hz : o.interval_s;
    // -1 readings means no fixed count. That holds with --continuous, or when a duration was given
    // (after_parsing leaves duration_s at -1 otherwise): --duration 60 gives readings -1 and
    // duration 60.
    plan.readings = o.continuous || o.duration_s >= 0 ? -1 : o.readings;
    plan.duration_s = o.duration_s;
    return plan;
}

// Gathers everything recording needs from Options into one value, taking the schedule from plan_of
// so the two never disagree.
recording::Plan recording_plan(const Options& o) {
    recording::Plan plan;
    plan.schedule = plan_of(o);
    plan.format = o.format;
    plan.output = o.output;
    plan.overwrite = o.overwrite;
    plan.append = o.append;
    plan.split = o.split;
    plan.markers = o.markers;
    plan.sync_every_s = o.sync_every_s;
    plan.locale = o.locale;
    // The same version string that --version prints, so each recording names the program that
    // wrote it.
    plan.program_version = ADCREAD_VERSION;
    plan.share = o.share;
    plan.bench = o.bench;
    plan.trigger = o.trigger;
    plan.pre_trigger = o.pre_trigger;
    plan.trigger_timeout_s = o.trigger_timeout_s;
    plan.trigger_count = o.trigger_count;
    plan.note = o.note;
    return plan;
}

}  // namespace morvante::adcread
