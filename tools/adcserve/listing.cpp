#include "listing.h"

#include "recording/formats.h"
#include "log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace morvante::adcserve::listing {

namespace {

bool begins(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// The lines of `text`, each without its "\n" (or "\r\n"); text after the
// last "\n" is no line.
std::vector<std::string_view> whole_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string_view::npos; from = end + 1) {
        std::string_view line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

// The whole number written at `at` in `text` (digits only); -1 where there
// is none, or it is past what a long long holds. `at` is moved past it.
long long number_at(std::string_view text, std::size_t& at) {
    constexpr long long most = std::numeric_limits<long long>::max();
    long long value = 0;
    const std::size_t from = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const int digit = text[at] - '0';
        if (value > (most - digit) / 10)
            return -1;
        value = value * 10 + digit;
    }
    return at == from ? -1 : value;
}

// The decimal number written at the start of `text` ("0.5", "12.000000");
// -1 where there is none.
double decimal_at(std::string_view text) {
    std::size_t at = 0;
    const long long whole = number_at(text, at);
    if (whole < 0)
        return -1;
    double value = static_cast<double>(whole), place = 1;
    if (at < text.size() && text[at] == '.')
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
            value += (text[at] - '0') * (place /= 10);
    return value;
}

// What a recording's first bytes say of it.
enum class Kind {
    other,          // a part of a run, or not shown whole: its summary does not count its rows
    one_run,        // a run in one file
    triggered_run,  // a triggered run in one file (never in parts)
};

bool json_lines(std::string_view head) { return begins(head, "{"); }

Kind kind_of(std::string_view head) {
    if (begins(head, "\xEF\xBB\xBF"))  // a byte order mark an editor put there
        head.remove_prefix(3);
    if (json_lines(head)) {
        // Its first line, whole: "part" where it is a part, "trigger" where
        // triggered (both keys of adcread's own; a string's quotes are escaped).
        const std::size_t end = head.find('\n');
        if (end == std::string_view::npos)
            return Kind::other;
        const std::string_view first = head.substr(0, end);
        if (first.find("\"part\": ") != std::string_view::npos)
            return Kind::other;
        return first.find("\"trigger\": ") != std::string_view::npos ? Kind::triggered_run : Kind::one_run;
    }
    if (!begins(head, "#"))
        return Kind::other;
    // Its '#' lines, up to the columns' line, whole: "# part:" where it is a
    // part, "# trigger:" where triggered. Where the columns' line is beyond
    // the bytes read, which it is could not be seen.
    const std::size_t columns = head.find("\ntime_utc,");
    if (columns == std::string_view::npos)
        return Kind::other;
    const std::string_view comments = head.substr(0, columns + 1);
    if (comments.find("\n# part: ") != std::string_view::npos)
        return Kind::other;
    return comments.find("\n# trigger: ") != std::string_view::npos ? Kind::triggered_run : Kind::one_run;
}

// What a summary line says: the readings in the rows before it, and the
// run's length, as precisely as the line writes it.
struct Summary {
    long long readings = unknown;
    double seconds = -1;
    double precision_s = 0;
};

// "# summary: 12 readings taken, ..., in 0.5 s[; 2 captures of 2, 8 readings recorded]..."
Summary csv_summary(std::string_view line, bool triggered) {
    Summary s;
    constexpr std::string_view mark = "# summary: ";
    if (!begins(line, mark))
        return s;
    std::size_t at = mark.size();
    const long long taken = number_at(line, at);
    const std::string_view rest = line.substr(at);
    if (taken < 0 || !(begins(rest, " reading taken, ") || begins(rest, " readings taken, ")))
        return s;
    const std::size_t in = line.find(" without a value, in ");
    if (in == std::string_view::npos)
        return s;
    s.seconds = decimal_at(line.substr(in + std::strlen(" without a value, in ")));
    s.precision_s = 0.05;  // written to a tenth of a second
    if (!triggered) {
        s.readings = taken;
        return s;
    }
    // A triggered run takes readings while it waits; its rows are those its
    // captures recorded.
    for (const std::string_view words : {std::string_view(" readings recorded"), std::string_view(" reading recorded")}) {
        const std::size_t end = line.find(words);
        if (end == std::string_view::npos)
            continue;
        std::size_t from = end;
        while (from > 0 && line[from - 1] >= '0' && line[from - 1] <= '9')
            --from;
        if (from < 2 || from == end || line.substr(from - 2, 2) != ", ")
            return s;
        s.readings = number_at(line, from);
        return s;
    }
    return s;
}

// {"summary": {"taken": 12, ..., "seconds": 0.500000, ...}}
Summary json_summary(std::string_view line, bool triggered) {
    Summary s;
    constexpr std::string_view mark = "{\"summary\": {\"taken\": ";
    // A triggered run's summary in JSON lines says the readings taken, not
    // those its captures recorded.
    if (!begins(line, mark) || triggered)
        return s;
    std::size_t at = mark.size();
    const long long taken = number_at(line, at);
    const std::size_t seconds = line.find("\"seconds\": ");
    if (taken < 0 || seconds == std::string_view::npos)
        return s;
    s.seconds = decimal_at(line.substr(seconds + std::strlen("\"seconds\": ")));
    s.precision_s = 0.0000005;  // written to the microsecond
    s.readings = taken;
    return s;
}

bool summary_line(std::string_view line) { return begins(line, "# summary: ") || begins(line, "{\"summary\": "); }

// A reading's time into the run (its elapsed_s); -1 where `line` is no row.
double elapsed_of(std::string_view line) {
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {  // CSV: time_utc,elapsed_s,...
        const std::size_t comma = line.find(',');
        return comma == std::string_view::npos ? -1 : decimal_at(line.substr(comma + 1));
    }
    constexpr std::string_view key = "\"elapsed_s\": ";
    const std::size_t at = begins(line, "{\"time_utc\": ") ? line.find(key) : std::string_view::npos;
    return at == std::string_view::npos ? -1 : decimal_at(line.substr(at + key.size()));
}

// `size` bytes of `f` from where it is; false where it holds fewer.
bool read_exactly(std::FILE* f, std::size_t size, std::string& out) {
    out.resize(size);
    return std::fread(out.data(), 1, size, f) == size;
}

// The first bytes of `entry` (all of it where it is small) and, where
// `tail`, its last: what the listing reads of a file, at most head_bytes
// + tail_bytes whatever its size. False where it cannot be read as the
// folder's read gave it (gone, or cut short since).
bool read_ends(const std::string& folder, const folder::Entry& entry, bool tail, std::string& head,
               std::string& last, bool& whole) {
    std::FILE* f = folder::open_regular(folder, entry.name);
    if (!f)
        return false;
    const long long size = std::max<long long>(entry.bytes, 0);
    whole = size <= static_cast<long long>(head_bytes + tail_bytes);
    bool read = false;
    if (whole) {
        read = read_exactly(f, static_cast<std::size_t>(size), last);
        head = last.substr(0, head_bytes);
    } else {
        read = read_exactly(f, head_bytes, head) &&
               (!tail || (folder::skip(f, size - static_cast<long long>(head_bytes + tail_bytes)) &&
                          read_exactly(f, tail_bytes, last)));
    }
    std::fclose(f);
    return read;
}

// Whether `text` is a time as the listing gives it: "2026-12-13T20:45:12Z".
bool second_text(std::string_view text) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != shape[i])
            return false;
    return true;
}

bool same_file(const Known& k, const folder::Entry& e) { return k.bytes == e.bytes && k.modified_ns == e.modified_ns; }

constexpr std::string_view index_first_line = "# adcserve's counts of the readings in the recordings it wrote: "
                                              "readings, bytes, time of change (ns since 1970), start, name\n";
constexpr std::string_view index_end = "# end: ";

}  // namespace

std::string started_in(std::string_view head) {
    for (const std::string_view mark : {std::string_view("\n# start: "), std::string_view("\"start\": \"")}) {
        const std::size_t at = head.find(mark);
        if (at == std::string_view::npos)
            continue;
        const std::size_t from = at + mark.size();
        const std::size_t z = head.find('Z', from);
        std::chrono::system_clock::time_point when;
        if (z != std::string_view::npos && recording::utc_time(std::string(head.substr(from, z + 1 - from)), when))
            return std::string(head.substr(from, 19)) + "Z";
    }
    return {};
}

long long readings_in(std::string_view head, std::string_view tail, bool whole_file) {
    const Kind kind = kind_of(head);
    if (kind == Kind::other)
        return unknown;
    if (!whole_file) {  // the bytes read may begin within a line
        const std::size_t first = tail.find('\n');
        tail.remove_prefix(first == std::string_view::npos ? tail.size() : first + 1);
    }
    // The last line whole (a power cut may leave it cut off), and a summary.
    if (tail.empty() || tail.back() != '\n')
        return unknown;
    const std::vector<std::string_view> lines = whole_lines(tail);
    const bool triggered = kind == Kind::triggered_run;
    const Summary s = json_lines(head.substr(begins(head, "\xEF\xBB\xBF") ? 3 : 0))
                          ? json_summary(lines.back(), triggered)
                          : csv_summary(lines.back(), triggered);
    if (s.readings == unknown || s.seconds < 0)
        return unknown;
    // One run: a file appended to holds a summary per run, the last of which
    // counts its own run's rows; its rows' times count from the first run's
    // start, past the last run's length. Where either shows, the count is
    // not this file's.
    bool last_row = true;
    for (std::size_t i = lines.size() - 1; i-- > 0;) {
        if (summary_line(lines[i]))
            return unknown;
        const double elapsed = elapsed_of(lines[i]);
        if (last_row && elapsed >= 0) {
            if (elapsed > s.seconds + s.precision_s + 0.000001)
                return unknown;
            last_row = false;
        }
    }
    return s.readings;
}

std::string index_text(const std::map<std::string, Known>& known) {
    std::string text(index_first_line);
    long long lines = 0;
    for (const auto& [name, k] : known) {
        if (k.readings == unknown)
            continue;
        text += std::to_string(k.readings) + " " + std::to_string(k.bytes) + " " + std::to_string(k.modified_ns) + " " +
                (k.started.empty() ? "-" : k.started) + " " + name + "\n";
        ++lines;
    }
    return text + std::string(index_end) + std::to_string(lines) + "\n";
}

std::map<std::string, Known> read_index(std::string_view text) {
    std::map<std::string, Known> known;
    if (!begins(text, index_first_line))
        return known;
    text.remove_prefix(index_first_line.size());
    const std::vector<std::string_view> lines = whole_lines(text);
    // The last line says how many counts there are: a write cut off lacks it.
    if (lines.empty() || !begins(lines.back(), index_end))
        return known;
    std::size_t at = index_end.size();
    const long long said = number_at(lines.back(), at);
    if (said < 0 || at != lines.back().size() || static_cast<std::size_t>(said) != lines.size() - 1)
        return known;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string_view line = lines[i];
        Known k;
        std::size_t p = 0;
        long long* const numbers[] = {&k.readings, &k.bytes, &k.modified_ns};
        bool good = true;
        for (long long* n : numbers) {
            *n = number_at(line, p);
            good = good && *n >= 0 && p < line.size() && line[p] == ' ';
            if (!good)
                break;
            ++p;
        }
        const std::size_t space = good ? line.find(' ', p) : std::string_view::npos;
        if (space == std::string_view::npos || space == p || space + 1 >= line.size())
            continue;
        const std::string_view started = line.substr(p, space - p);
        const std::string_view name = line.substr(space + 1);
        if (name.find(' ') != std::string_view::npos || (started != "-" && !second_text(started)))
            continue;
        k.started = started == "-" ? std::string() : std::string(started);
        known[std::string(name)] = k;
    }
    return known;
}

// ---- Counts ---------------------------------------------------------------------------

void Counts::read_index_file() {
    // What the file holds, and no more than largest_index of it: memory
    // taken for the bound itself, filled, was 16 MB of the server's peak at
    // every start, for an index of a few hundred bytes (20.9 MB against
    // 5.1 MB without one). Read in pieces to its end, so that a file that
    // grows while it is read still stops at the bound.
    std::string text;
    if (std::FILE* f = folder::open_regular(folder_, index_name)) {
        char piece[16384];
        while (text.size() < largest_index) {
            const std::size_t n = std::fread(piece, 1, std::min(sizeof piece, largest_index - text.size()), f);
            if (n == 0)
                break;
            text.append(piece, n);
        }
        std::fclose(f);
    }
    std::map<std::string, Known> known = read_index(text);
    host::Locked hold(lock_);
    kept_.swap(known);
}

Counts::Shown Counts::shown(const folder::Entry& entry, bool running) {
    {
        host::Locked hold(lock_);
        for (const std::map<std::string, Known>* map : {&kept_, &probed_}) {
            const auto k = map->find(entry.name);
            // The running file's kept start stands whatever its size: it is
            // the run's file, which began with it.
            if (k != map->end() && (same_file(k->second, entry) || (running && !k->second.started.empty())))
                return {k->second.started, running ? unknown : k->second.readings};
        }
    }
    // Read outside the lock: another listing, or the run, never waits for a
    // disk here.
    std::string head, tail;
    bool whole = false;
    if (!read_ends(folder_, entry, !running, head, tail, whole))
        return {};
    Known k;
    k.bytes = entry.bytes;
    k.modified_ns = entry.modified_ns;
    k.started = started_in("\n" + head);
    k.readings = running ? unknown : readings_in(head, tail, whole);
    host::Locked hold(lock_);
    probed_[entry.name] = k;
    return {k.started, k.readings};
}

void Counts::ended(const std::string& name, long long readings, bool last) {
    folder::Entry entry;
    if (folder::written(folder_, name, entry)) {
        Known k;
        k.bytes = entry.bytes;
        k.modified_ns = entry.modified_ns;
        k.readings = readings;
        std::string head, ignored;
        bool whole = false;
        if (read_ends(folder_, entry, false, head, ignored, whole))
            k.started = started_in("\n" + head);
        host::Locked hold(lock_);
        k.since = ++generation_;
        kept_[name] = k;
        probed_.erase(name);
        unwritten_ = true;
    }
    write_index(last);
}

void Counts::write_index(bool now) {
    host::Locked one(writing_);
    std::string text;
    {
        host::Locked hold(lock_);
        if (!unwritten_ || (!now && host::now_s() - written_s_ < index_every_s))
            return;
        text = index_text(kept_);
        unwritten_ = false;
        written_s_ = host::now_s();
    }
    std::string why;
    if (!folder::replace(folder_, index_name, text, why)) {
        {
            host::Locked hold(lock_);
            unwritten_ = true;  // tried again at the next end
        }
        // Said once for a run of failures: a run in parts tries again each
        // second, and the cause (a folder under the index's name, say) stays
        // until someone takes it away.
        if (!failing_)
            say("adcserve: the counts of the recordings' readings cannot be kept in their folder: %s; the listing "
                "counts the recordings written since only until adcserve stops (after a restart, from their "
                "summaries, or as unknown); the log says when the counts are kept again",
                why.c_str());
        failing_ = true;
        return;
    }
    if (failing_)
        say("adcserve: the counts of the recordings' readings are kept in their folder again (%s)",
            folder::path_of(folder_, index_name).c_str());
    failing_ = false;
}

std::uint64_t Counts::generation() {
    host::Locked hold(lock_);
    return generation_;
}

void Counts::keep_only(const std::set<std::string>& there, std::uint64_t before) {
    host::Locked hold(lock_);
    for (auto k = kept_.begin(); k != kept_.end();)
        k = there.count(k->first) || k->second.since > before ? std::next(k) : kept_.erase(k);
    for (auto k = probed_.begin(); k != probed_.end();)
        k = there.count(k->first) ? std::next(k) : probed_.erase(k);
}

void Counts::forget(const std::string& name) {
    host::Locked hold(lock_);
    kept_.erase(name);
    probed_.erase(name);
}

}  // namespace morvante::adcserve::listing
