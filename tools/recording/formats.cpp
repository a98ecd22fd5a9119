/*
 * Turns a run's header, readings, captures and totals into the text of its output format: an
 * aligned table, CSV with '#' comment lines, one JSON object per line, or a spreadsheet writer
 * made in sheet.h. make_writer picks one Writer, whose begin gives the header text, reading one
 * row, capture a trigger capture's line, end the summary and continued a pointer to the next part.
 * Each method only returns text for the caller to write, and the writers shown keep no state, so
 * everything comes from the Header and values passed in. Times are the run's start plus elapsed
 * seconds, in UTC to the microsecond, and each scaled channel gets a value column after the volts
 * columns.
 */
#include "recording/formats.h"

#include "common/facts.h"
#include "common/text.h"
#include "recording/sheet.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace morvante::recording {

// Works in whole microseconds: start plus seconds rounded to the nearest one. C++ division
// truncates toward zero, so -1500000 µs splits into whole -1 and fraction -500000, corrected to
// whole -2 and fraction 500000, half a second into the second before.
std::string utc_text(std::chrono::system_clock::time_point start, double seconds) {
    using namespace std::chrono;
    const long long us = duration_cast<microseconds>(start.time_since_epoch()).count() +
                         std::llround(seconds * 1e6);
    long long whole = us / 1000000, fraction = us % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --whole;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%s.%06lldZ", utc_seconds(whole, "%Y-%m-%dT%H:%M:%S").c_str(), fraction);
    return text;
}

// A count of seconds since the epoch formatted with strftime in UTC; where the conversion fails
// the text is '?'.
std::string utc_seconds(long long seconds, const char* format) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // A run's rows and adcserve's listing of recordings write times at once,
    // on threads of their own: gmtime's one result for the process would be
    // overwritten under the other's strftime. gmtime_r writes into our own.
#ifdef _WIN32
    // msvcrt.dll's gmtime keeps its result per thread; Windows 95's
    // msvcrt.dll has no gmtime_s.
    const std::tm* kept = std::gmtime(&t);
    const bool known = kept != nullptr;
    if (known)
        utc = *kept;
#else
    const bool known = gmtime_r(&t, &utc) != nullptr;
#endif
    char text[32] = "?";
    if (known)
        std::strftime(text, sizeof text, format, &utc);
    return text;
}

// The reverse of utc_text's form: %n records where the scan stopped, so any trailing text is
// refused. Only month and day are range-checked; hours, minutes and seconds simply add up.
bool utc_time(const std::string& text, std::chrono::system_clock::time_point& time) {
    int year, month, day, hour, minute, second, micro, length = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &year, &month, &day, &hour, &minute, &second,
                    &micro, &length) != 7 ||
        length != static_cast<int>(text.size()) || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    // Days since 1970-01-01 of a date in the proleptic Gregorian calendar
    // (H. Hinnant's days_from_civil): no time zone, no C runtime's timegm.
    const int y = year - (month <= 2);
    // Floor division for negative years: y -1 gives era -1, as (-1 - 399) / 400, not 0.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int year_of_era = y - era * 400;
    // (153·m + 2) / 5 counts the days before month m of the March-based year; April is m 1, giving
    // 155 / 5 = 31, March's days.
    const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const long long days = static_cast<long long>(era) * 146097 + day_of_era - 719468;
    const long long seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(seconds * 1000000 + micro)));
    return true;
}

// The counts always, then a stopped clause where the run was interrupted (an empty stopped_by
// names Ctrl-C), the header's capture text, a marker count that includes markers past the listed
// ones, and notes for a simulated or shared card. CsvWriter puts it on its summary line.
std::string summary_text(const schedule::Totals& totals, const Header& header) {
    std::string text = text::fill(facts::summary_text, {{"taken", totals.taken},
                                                        {"taken_s", text::plural(totals.taken)},
                                                        {"skipped", totals.skipped},
                                                        {"late", totals.late},
                                                        {"worst_late_ms", totals.worst_late_s * 1e3},
                                                        {"without_value", totals.without_value},
                                                        {"seconds", totals.seconds}});
    if (totals.interrupted)
        text += text::fill(facts::summary_stopped,
                           {{"stopped_by", totals.stopped_by.empty() ? std::string("Ctrl-C") : totals.stopped_by}});
    text += header.captures;
    if (header.markers) {
        const long long markers = static_cast<long long>(header.marked.size()) + header.markers_not_listed;
        text += text::fill(facts::summary_markers, {{"markers", markers}, {"markers_s", text::plural(markers)}});
    }
    if (header.simulated)
        text += facts::summary_simulated;
    if (header.shared)
        text += facts::summary_not_held;
    return text;
}

namespace {

using text::printed;

// `value` as %g writes it where six digits read back to the same double
// (0.1, 1e-05: what recordings have always said), else in as few more
// digits as do (0.1234567, where %g said 0.123457 and %.17g says
// 0.10000000000000001 for 0.1): nothing lost, and no digit the value was not
// given with. The Python package writes the interval alike.
std::string exact_text(double value) {
    // Tries 6 to 16 significant digits and keeps the first that reads back exactly; 17 always does
    // for a double.
    for (int digits = 6; digits < 17; ++digits) {
        std::string text = printed("%.*g", digits, value);
        if (std::strtod(text.c_str(), nullptr) == value)
            return text;
    }
    return printed("%.17g", value);
}

using text::json_string;

// A line of text in a '#' line: control characters (a newline in a file
// name) would end the line early.
std::string one_line(std::string text) {
    // Only bytes below 0x20 are replaced; DEL and the bytes of UTF-8 characters pass unchanged.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    return text;
}

// A marker's CSV cell: RFC 4180 quoted ("...", an inner '"' doubled) where
// it holds a ',' or a '"', as it is otherwise (a marker holds no line end).
std::string csv_cell(const std::string& text) {
    // Example: a,"b" becomes "a,""b""", the whole cell quoted and each inner quote doubled.
    if (text.find_first_of(",\"") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The '#' lines that list a run's markers, in order, before its summary line.
std::string marker_lines(const Header& header) {
    std::string text;
    // Each listed marker with its elapsed seconds to the microsecond; markers past the listed ones
    // are only counted.
    for (const Marker& m : header.marked)
        text += printed("# marker at %.6f s: ", m.elapsed_s) + m.text + "\n";
    if (header.markers_not_listed > 0)
        text += printed("# markers not listed: %lld\n", header.markers_not_listed);
    return text;
}

// The summary object's "markers" and, past the bound, "markers_not_listed".
std::string marker_json(const Header& header) {
    // The array is written even where no marker was listed, then empty.
    std::string text = ", \"markers\": [";
    for (std::size_t i = 0; i < header.marked.size(); ++i)
        text += printed("%s{\"elapsed_s\": %.6f, \"text\": ", i ? ", " : "", header.marked[i].elapsed_s) +
                json_string(header.marked[i].text) + "}";
    text += "]";
    if (header.markers_not_listed > 0)
        text += printed(", \"markers_not_listed\": %lld", header.markers_not_listed);
    return text;
}

// The recorded channels that have a value in a unit, in the recording's order.
std::vector<int> scaled_channels(const Header& header) {
    // A channel counts only where a bench is loaded and that channel's entry has a scale; the
    // order is header.channels' order, as every value column follows it.
    std::vector<int> scaled;
    if (header.bench.any())
        for (int channel : header.channels)
            if (header.bench.channels[channel].scaled())
                scaled.push_back(channel);
    return scaled;
}

// The value of the reading's channel `i` (of header.channels) in its unit;
// NaN, no value, where a scale's sum overflows a double (gain 1e308 at 5 V):
// a recording holds no inf, which some readers of CSV take for a word.
double value_at(const Header& header, const schedule::Reading& r, std::size_t i) {
    // Volts are indexed by position and the bench by channel number: i picks the reading's column,
    // header.channels[i] the bench entry.
    const double value = bench::value_of(header.bench.channels[header.channels[i]].scale, r.volts[i]);
    return std::isfinite(value) ? value : NAN;
}

// The position of a channel number in header.channels, or its size where it is absent; the callers
// here pass channels from scaled_channels, which come from header.channels, so they always find
// it.
std::size_t index_of(const Header& header, int channel) {
    std::size_t i = 0;
    while (i < header.channels.size() && header.channels[i] != channel)
        ++i;
    return i;
}

// "pressure:rising:1.5, hysteresis 0, 20 readings before it, time-out 0.5 s"
std::string trigger_setting(const Header& header) {
    // header.trigger is dereferenced; the writers here call this only where header.trigger is set.
    // A negative time-out means none.
    const bench::TriggerSpec& t = *header.trigger;
    return one_line(t.text) + printed(", hysteresis %g, %lld reading%s before it, ", t.hysteresis, header.pre_trigger,
                                      header.pre_trigger == 1 ? "" : "s") +
           (header.trigger_timeout_s >= 0 ? printed("time-out %g s", header.trigger_timeout_s) : "no time-out");
}

// "channel 0 (pressure) rose through 1.5 bar" or "no trigger within 0.5 s".
std::string capture_words(const Header& header, const Capture& c) {
    if (c.timed_out)
        return printed("no trigger within %g s: time zero is the time-out's reading", header.trigger_timeout_s);
    return bench::trigger_words(*header.trigger, header.bench);
}

// The heading of a table's volts column: "pressure (V)" for a channel the
// bench names without a unit (its volts are its value, and CSV's bench line
// and plot name it so), else "ch0 (V)" (a scaled channel's name heads its
// value column).
std::string volts_heading(const Header& header, int channel) {
    // The heading's width must match the rows: begin and reading both take column_width of this
    // same text.
    const bench::Channel& ch = header.bench.channels[channel];
    return (ch.scaled() ? printed("ch%d", channel) : ch.name) + " (V)";
}

// A table column's width: 11 characters, or its heading's where longer.
int column_width(const std::string& heading) {
    // Example: 'pressure (V)' is 12 characters, so that column is 12 wide, and every row's value
    // right-aligns beneath it.
    return static_cast<int>(std::max<std::size_t>(11, heading.size()));
}

class TableWriter : public Writer {
public:
    // An optional note line, then one heading line; its widths are the ones reading uses, so the
    // columns stay aligned.
    std::string begin(const Header& header) override {
        std::string text = header.note.empty() ? "" : "note: " + header.note + "\n";
        text += printed("%-27s %11s", "time (UTC)", "elapsed (s)");
        for (int channel : header.channels)
            text += printed(" %*s", column_width(volts_heading(header, channel)),
                            volts_heading(header, channel).c_str());
        for (int channel : scaled_channels(header)) {
            const bench::Channel& ch = header.bench.channels[channel];
            text += printed(" %11s", (ch.name + " (" + ch.unit + ")").c_str());
        }
        if (header.markers)
            text += "  marker";
        if (header.simulated)
            text += "   SIMULATED card";
        if (header.shared)
            text += "   card not held";
        return text + "\n";
    }
    // A NaN volt prints '-'; the sign is always written so that positive and negative values line
    // up.
    std::string reading(const Header& header, const schedule::Reading& r) override {
        std::string text = printed("%-27s %11.3f", utc_text(header.start, r.elapsed_s).c_str(), r.elapsed_s);
        for (std::size_t i = 0; i < r.volts.size(); ++i) {
            const int width = column_width(volts_heading(header, header.channels[i]));
            text += std::isnan(r.volts[i]) ? printed(" %*s", width, "-") : printed(" %+*.4f", width, r.volts[i]);
        }
        for (int channel : scaled_channels(header)) {
            const bench::Channel& ch = header.bench.channels[channel];
            // The same width as the heading 'name (unit)', whose parentheses and space add 3
            // characters.
            const int width = static_cast<int>(std::max<std::size_t>(11, ch.name.size() + ch.unit.size() + 3));
            const double value = value_at(header, r, index_of(header, channel));
            text += std::isfinite(value) ? printed(" %+*.6g", width, value) : printed(" %*s", width, "-");
        }
        if (header.markers && !r.marker.empty())
            text += "  " + r.marker;
        return text + (r.trigger ? "   <- trigger" : "") + "\n";
    }
    std::string end(const Header&, const schedule::Totals&) override { return ""; }  // the summary goes to stderr
    std::string continued(const Header&, const std::string&) override { return ""; }  // a table is never split
    // A separator line between rows, naming the capture, what set it off, and how far into the run
    // it came.
    std::string capture(const Header& header, const Capture& c) override {
        return printed("--- capture %lld: %s, %.3f s into the run ---\n", c.number, capture_words(header, c).c_str(),
                       c.run_s);
    }
};

class CsvWriter : public Writer {
public:
    // Every header line starts with '#', so only the column heading and the rows are the table
    // itself; part appears only for a part after the first.
    std::string begin(const Header& header) override {
        std::string text = "# adcread " + header.program_version + "\n";
        text += "# card: " + std::string(header.simulated ? facts::simulated_card_text : facts::real_card_text) + "\n";
        if (header.shared)
            text += "# shared: " + std::string(facts::shared_card_text) + "\n";
        text += "# library: " + header.library_path + "\n";
        text += "# start: " + utc_text(header.start, 0) + "\n";
        if (header.part > 0)
            text += printed("# part: %lld\n", header.part);
        text += printed("# conversions per reading: %d\n", header.count);
        text += "# interval: " + exact_text(header.interval_s) + " s\n";
        text += "# unit: V\n";
        if (!header.note.empty())
            text += "# note: " + header.note + "\n";
        if (header.bench.any()) {
            text += "# bench: " + one_line(header.bench.path) + "\n";
            for (int channel : header.channels)
                text += "# " + bench_line(header, channel) + "\n";
        }
        if (header.trigger)
            text += "# trigger: " + trigger_setting(header) + "\n";
        return text + csv_columns(header) + "\n";
    }
    // Cells follow csv_columns's order: time, then number_cells, then the marker, quoted where it
    // holds a comma or a quote.
    std::string reading(const Header& header, const schedule::Reading& r) override {
        std::string text = utc_text(header.start, r.elapsed_s);
        for (const std::string& cell : number_cells(header, r)) {
            text += ',';  // appended apart: GCC 12 warns (wrongly) of "," + string
            text += cell;
        }
        if (header.markers) {
            text += ',';
            text += csv_cell(r.marker);
        }
        return text + "\n";
    }
    // The listed markers come before the summary line.
    std::string end(const Header& header, const schedule::Totals& totals) override {
        return marker_lines(header) + "# summary: " + summary_text(totals, header) + "\n";
    }
    std::string continued(const Header&, const std::string& next_part) override {
        return "# continued in: " + next_part + "\n";
    }
    // Time zero is printed as its own UTC time as well as its offset into the run.
    std::string capture(const Header& header, const Capture& c) override {
        return printed("# capture %lld: %s; time zero %s, %.6f s into the run\n", c.number,
                       capture_words(header, c).c_str(), utc_text(c.zero, 0).c_str(), c.run_s);
    }
};

class JsonLinesWriter : public Writer {
public:
    // The header is one object on the first line; shared, part, note, bench and trigger appear
    // only where they apply.
    std::string begin(const Header& header) override {
        const std::string part = header.part > 0 ? printed(", \"part\": %lld", header.part) : "";
        std::string text = printed(
            "{\"adcread\": %s, \"simulated\": %s%s, \"library\": %s, \"start\": \"%s\"%s, "
            "\"conversions_per_reading\": %d, \"interval_s\": %s, \"unit\": \"V\"%s, \"channels\": [",
            json_string(header.program_version).c_str(), header.simulated ? "true" : "false",
            header.shared ? ", \"shared\": true" : "", json_string(header.library_path).c_str(),
            utc_text(header.start, 0).c_str(), part.c_str(), header.count, exact_text(header.interval_s).c_str(),
            header.note.empty() ? "" : (", \"note\": " + json_string(header.note)).c_str());
        for (std::size_t i = 0; i < header.channels.size(); ++i)
            text += printed("%s%d", i ? ", " : "", header.channels[i]);
        text += "]";
        if (header.bench.any())
            text += ", \"bench\": " + bench_json(header);
        if (header.trigger)
            text += ", \"trigger\": " + json_string(trigger_setting(header));
        return text + "}\n";
    }
    // JSON has no NaN, so a missing volt or a non-finite value is written as null; scaled values
    // are keyed by the channel's column name, as in CSV's heading.
    std::string reading(const Header& header, const schedule::Reading& r) override {
        std::string text = printed("{\"time_utc\": \"%s\", \"elapsed_s\": %.6f",
                                   utc_text(header.start, r.elapsed_s).c_str(), r.elapsed_s);
        for (std::size_t i = 0; i < r.volts.size(); ++i)
            text += printed(", \"ch%d_V\": ", header.channels[i]) +
                    (std::isnan(r.volts[i]) ? "null" : text::nine_digits(r.volts[i]));
        for (int channel : scaled_channels(header)) {
            const double value = value_at(header, r, index_of(header, channel));
            text += ", " + json_string(header.bench.channels[channel].column()) + ": " +
                    (std::isfinite(value) ? text::nine_digits(value) : "null");
        }
        // trigger and marker keys appear only on rows that have them, where CSV writes a cell on
        // every row.
        if (r.trigger)
            text += ", \"trigger\": true";
        if (!r.marker.empty())
            text += ", \"marker\": " + json_string(r.marker);
        return text + "}\n";
    }
    std::string capture(const Header& header, const Capture& c) override {
        return printed("{\"capture\": %lld, \"timed_out\": %s, \"why\": %s, \"zero_utc\": \"%s\", \"run_s\": %.6f}\n",
                       c.number, c.timed_out ? "true" : "false", json_string(capture_words(header, c)).c_str(),
                       utc_text(c.zero, 0).c_str(), c.run_s);
    }
    // stopped_by_ctrl_c is true only for an interruption whose stopper is empty or 'Ctrl-C';
    // stopped_by is null where the run was not interrupted.
    std::string end(const Header& header, const schedule::Totals& totals) override {
        const bool ctrl_c = totals.interrupted && (totals.stopped_by.empty() || totals.stopped_by == "Ctrl-C");
        return printed("{\"summary\": {\"taken\": %lld, \"skipped\": %lld, \"late\": %lld, \"worst_late_s\": %.6f, "
                       "\"without_value\": %lld, \"seconds\": %.6f, \"stopped_by_ctrl_c\": %s, \"stopped_by\": %s%s}}\n",
                       totals.taken, totals.skipped, totals.late, totals.worst_late_s, totals.without_value,
                       totals.seconds, ctrl_c ? "true" : "false",
                       totals.interrupted ? json_string(totals.stopped_by.empty() ? "Ctrl-C" : totals.stopped_by).c_str()
                                          : "null",
                       header.markers ? marker_json(header).c_str() : "");
    }
    std::string continued(const Header&, const std::string& next_part) override {
        return "{\"continued_in\": " + json_string(next_part) + "}\n";
    }
};

}  // namespace

// A reader takes it with a TOML parser after the "# ".
std::string bench_line(const Header& header, int channel) {
    // Example for an unscaled channel: channel.3 = { name = "x" }; a scaled one adds its unit and
    // scale.
    const bench::Channel& ch = header.bench.channels[channel];
    std::string text = printed("channel.%d = { name = \"%s\"", channel, ch.name.c_str());
    if (ch.scaled())
        text += ", unit = \"" + ch.unit + "\", scale = " + bench::toml_of(ch.scale);
    return text + " }";
}

std::string bench_json(const Header& header) {
    // Channel numbers become the object's keys as strings, since JSON keys are strings.
    std::string text = "{\"file\": " + json_string(header.bench.path);
    for (int channel : header.channels) {
        const bench::Channel& ch = header.bench.channels[channel];
        text += printed(", \"%d\": {\"name\": ", channel) + json_string(ch.name);
        if (ch.scaled())
            text += ", \"unit\": " + json_string(ch.unit) + ", \"scale\": " + bench::json_of(ch.scale);
        text += "}";
    }
    return text + "}";
}

// Channels 0 and 2 give time_utc,elapsed_s,ch0_V,ch2_V, then one column per scaled channel, then
// trigger and marker where set.
std::string csv_columns(const Header& header) {
    std::string text = "time_utc,elapsed_s";
    for (int channel : header.channels)
        text += printed(",ch%d_V", channel);
    for (int channel : scaled_channels(header)) {
        text += ',';
        text += header.bench.channels[channel].column();
    }
    return text + (header.trigger ? ",trigger" : "") + (header.markers ? ",marker" : "");
}

// Everything but the time and the marker, in csv_columns's order; elapsed keeps six decimals, so
// 1.5 s is 1.500000, and the trigger is 1 or 0.
std::vector<std::string> number_cells(const Header& header, const schedule::Reading& r) {
    std::vector<std::string> cells{printed("%.6f", r.elapsed_s)};
    for (float v : r.volts)
        cells.push_back(text::nine_digits(v));
    for (int channel : scaled_channels(header))
        cells.push_back(text::nine_digits(value_at(header, r, index_of(header, channel))));
    if (header.trigger)
        cells.push_back(r.trigger ? "1" : "0");
    return cells;
}

// Table is the fallback: any Format value that the switch does not name also gets a TableWriter.
std::unique_ptr<Writer> make_writer(Format format) {
    switch (format) {
    case Format::csv: return std::make_unique<CsvWriter>();
    case Format::jsonl: return std::make_unique<JsonLinesWriter>();
    case Format::spreadsheet: return make_sheet_writer(separators_here());
    case Format::table: break;
    }
    return std::make_unique<TableWriter>();
}

}  // namespace morvante::recording
