#include "recordings.h"

#include "common/text.h"
#include "server.h"

#include "common/facts.h"
#include "recording/formats.h"
#include "options.h"
#include "recording/parts.h"
#include "recording/run.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace morvante::adcserve {

namespace {

// ---- Names -----------------------------------------------------------------------

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Windows opens a device for these names, with any extension ("NUL.csv"
// too), in any case.
bool windows_device(std::string_view name) {
    static const char* const devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                          "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                          "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CLOCK$"};
    const std::string_view base = name.substr(0, name.find('.'));
    for (const char* device : devices) {
        const std::string_view d = device;
        if (base.size() == d.size() &&
            std::equal(base.begin(), base.end(), d.begin(), [](char a, char b) {
                return (a >= 'a' && a <= 'z' ? a - 'a' + 'A' : a) == b;
            }))
            return true;
    }
    return false;
}

// ---- The start's body ---------------------------------------------------------

// A strict reader of the one small JSON object the start takes.
class BodyReader {
public:
    explicit BodyReader(std::string_view text) : s_(text) {}

    bool read(std::vector<std::string>& arguments, std::string& why) {
        std::string key;
        if (!take('{'))
            return fail(why, "the body is not a JSON object: {\"arguments\": [\"--rate\", \"100\", ...]}");
        if (!string(key, why))
            return false;
        if (key != "arguments")
            return fail(why, "the body's one member is \"arguments\"");
        if (!take(':') || !take('['))
            return fail(why, "\"arguments\" is a list of strings");
        if (!take(']'))
            for (;;) {
                std::string argument;
                if (!string(argument, why))
                    return false;
                if (arguments.size() == most_arguments)
                    return fail(why, "more than " + std::to_string(most_arguments) + " arguments");
                arguments.push_back(argument);
                if (take(']'))
                    break;
                if (!take(','))
                    return fail(why, "\"arguments\" is a list of strings");
            }
        if (!take('}'))
            return fail(why, "the body's one member is \"arguments\"");
        space();
        if (i_ != s_.size())
            return fail(why, "something follows the body's object");
        return true;
    }

private:
    static bool fail(std::string& why, const std::string& what) {
        why = what;
        return false;
    }
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool take(char c) {
        space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    unsigned byte(std::size_t at) const { return at < s_.size() ? static_cast<unsigned char>(s_[at]) : 0x100; }

    // Four hexadecimal digits after \u; false where they are not.
    bool hex4(unsigned& value) {
        value = 0;
        for (int k = 0; k < 4; ++k, ++i_) {
            const unsigned c = byte(i_);
            const unsigned digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
            if (digit == 16)
                return false;
            value = value * 16 + digit;
        }
        return true;
    }
    static void put(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // One escape after its '\': into `out`; false where it is not JSON's or
    // names a control character or a lone surrogate.
    bool escape(std::string& out, std::string& why) {
        const unsigned c = byte(i_++);
        static const char from[] = "\"\\/bfnrt";
        static const char to[] = "\"\\/\b\f\n\r\t";
        if (const char* at = c < 0x100 ? std::strchr(from, static_cast<int>(c)) : nullptr; at && c) {
            if (to[at - from] < 0x20)
                return fail(why, "an argument holds a control character");
            out += to[at - from];
            return true;
        }
        unsigned code = 0;
        if (c != 'u' || !hex4(code))
            return fail(why, "a string holds an escape JSON does not have");
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (byte(i_) != '\\' || byte(i_ + 1) != 'u' || (i_ += 2, !hex4(low)) || low < 0xDC00 || low > 0xDFFF)
                return fail(why, "a string holds half of a character (a lone surrogate)");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail(why, "a string holds half of a character (a lone surrogate)");
        }
        if (control(code))
            return fail(why, "an argument holds a control character");
        put(out, code);
        return true;
    }
    // C0, DEL and C1: a terminal that shows the log acts on each (U+009B is
    // the 8-bit CSI, which begins an escape sequence as ESC [ does).
    static bool control(unsigned code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }
    // One character of UTF-8 from its lead byte, copied, its code point in
    // `code`; false where it is not well formed (a stray byte, a long form,
    // a surrogate, past U+10FFFF).
    bool utf8(std::string& out, unsigned& code) {
        const unsigned lead = byte(i_);
        const int more = lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2
                         : lead >= 0xF0 && lead <= 0xF4 ? 3 : -1;
        if (more < 0)
            return false;
        code = lead & (0x3F >> more);
        for (int k = 1; k <= more; ++k) {
            const unsigned c = byte(i_ + k);
            if ((c & 0xC0) != 0x80)
                return false;
            code = code << 6 | (c & 0x3F);
        }
        static const unsigned least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        out.append(s_.substr(i_, static_cast<std::size_t>(more) + 1));
        i_ += static_cast<std::size_t>(more) + 1;
        return true;
    }
    bool string(std::string& out, std::string& why) {
        if (!take('"'))
            return fail(why, "\"arguments\" is a list of strings");
        for (;;) {
            if (out.size() > longest_argument)
                return fail(why, "an argument is longer than " + std::to_string(longest_argument) + " bytes");
            const unsigned c = byte(i_);
            if (c == 0x100)
                return fail(why, "a string is not closed");
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x80 && control(c))
                return fail(why, "an argument holds a control character");
            if (c == '\\') {
                ++i_;
                if (!escape(out, why))
                    return false;
            } else if (c >= 0x80) {
                unsigned code = 0;
                if (!utf8(out, code))
                    return fail(why, "a string is not UTF-8");
                if (control(code))
                    return fail(why, "an argument holds a control character");
            } else {
                out += static_cast<char>(c);
                ++i_;
            }
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// ---- The card, through the converter ------------------------------------------------

// The card as a run's header names it (its library, whether it is the
// simulated one), and no function of the library's: every reading of a run
// goes to the server's one converter whole (run_main's read_reading), where
// it queues with the SCPI clients', the metrics' and the panel's and never
// interleaves with theirs on the card.
card_library::CardLibrary named(const card_library::CardLibrary& loaded) {
    card_library::CardLibrary card;
    card.path = loaded.path;
    card.simulated = loaded.simulated;
    return card;
}

// ---- Answers ---------------------------------------------------------------------------

constexpr const char* json_type = "application/json";

void refuse(http::Reply& reply, int status, const std::string& why) {
    reply.answer(status, json_type, "{\"error\": " + text::json_string(why) + "}");
}

// What follows `prefix` in the request's path: a recording's name.
std::string name_in(const http::Request& request, std::string_view prefix) {
    return request.path.size() > prefix.size() ? request.path.substr(prefix.size()) : std::string();
}

std::string content_type(const std::string& name) {
    return ends_with(name, ".csv") ? "text/csv; charset=utf-8" : "application/x-ndjson; charset=utf-8";
}

// ---- Downloads -------------------------------------------------------------------------

// How far back from a running recording's end its last line's end is
// looked for: its longest line is a header's note (1000 bytes, about 2 KiB
// escaped in JSON lines), its rows a few hundred bytes at most.
constexpr std::size_t line_end_searched = 64 * 1024;

// Puts `f` at `offset` from its start.
bool seek_to(std::FILE* f, long long offset) { return std::fseek(f, 0, SEEK_SET) == 0 && folder::skip(f, offset); }

// The bytes of `f`'s whole lines within its first `size`: up to the end
// of the last '\n' there, looked for in its last line_end_searched bytes
// (a read of those, never of the whole file); 0 where the file is shorter
// and holds none. -1 where they hold none, or cannot be read. `f` is left
// at its start.
long long whole_lines_in(std::FILE* f, long long size) {
    const long long from = std::max<long long>(0, size - static_cast<long long>(line_end_searched));
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    const bool read = seek_to(f, from) && std::fread(tail.data(), 1, tail.size(), f) == tail.size();
    if (!seek_to(f, 0) || !read)
        return -1;
    const std::size_t end = tail.rfind('\n');
    if (end == std::string::npos)
        return from == 0 ? 0 : -1;
    return from + static_cast<long long>(end) + 1;
}

// "run-20261213-204512": a recording's name without its extension, from
// the time it starts, in UTC.
std::string stem_at(std::time_t now) {
    return "run-" + recording::utc_seconds(static_cast<long long>(now), "%Y%m%d-%H%M%S");
}

}  // namespace

// ---- The free functions -------------------------------------------------------------

bool good_name(std::string_view name) {
    if (name.empty() || name.size() > longest_name || name.front() == '.' || name.back() == '.')
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    if (name.find("..") != std::string_view::npos || windows_device(name))
        return false;
    return ends_with(name, ".csv") || ends_with(name, ".jsonl");
}

bool read_arguments(std::string_view body, std::vector<std::string>& arguments, std::string& why) {
    arguments.clear();
    return BodyReader(body).read(arguments, why);
}

std::string server_refusal(const std::vector<std::string>& arguments) {
    struct Refused {
        const char* name;
        const char* why;
    };
    static const Refused refused[] = {
        {"--output", "adcserve names the recording's file itself, in its recordings folder"},
        {"--library", "adcserve records from the card it serves"},
        {"--simulate", "adcserve records from the card it serves (the simulated one where it was started so)"},
        {"--share", "adcserve holds the card as it was started"},
        {"--config", "a recording takes adcserve's own bench file (its --config)"},
        {"--append", "each recording is a new file of its own"},
        {"--overwrite", "each recording is a new file of its own"},
        {"--check", "it says on a terminal whether the card answers (the panel shows it)"},
        {"--help", "it is printed on a terminal: adcread --help"},
        {"--version", "it is printed on a terminal (the panel shows adcserve's)"},
        {"--markers", "markers are lines typed on adcread's standard input, which a recording on the server has not"},
        {"--", "it ends adcread's options, and a recording takes nothing but options"},
    };
    if (!arguments.empty() && arguments.front() == "calibrate")
        return "calibrate is not taken here: it writes a bench file; run adcread calibrate on the card's PC";
    for (const std::string& argument : arguments) {
        // adcread's only short options are -o and -h; "-ofile" is -o too.
        if (argument.size() >= 2 && argument[0] == '-' && (argument[1] == 'o' || argument[1] == 'h'))
            return argument.substr(0, 2) + (argument[1] == 'o' ? " (--output)" : " (--help)") +
                   " is not taken here: " + refused[argument[1] == 'o' ? 0 : 8].why;
        const std::string name = argument.substr(0, argument.find('='));
        for (const Refused& r : refused)
            if (name == r.name)
                return name + " is not taken here: " + r.why;
    }
    return {};
}

std::string default_folder() {
#ifdef _WIN32
    const char* local = std::getenv("LOCALAPPDATA");
    return local && *local ? std::string(local) + "\\adcserve\\recordings" : std::string();
#else
    // systemd's StateDirectory= sets it (several, ':' between, where the
    // unit names several: the first is adcserve's).
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state == '/')
        return std::string(state).substr(0, std::string(state).find(':'));
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')  // a relative one is to be ignored
        return std::string(xdg) + "/adcserve/recordings";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::string(home) + "/.local/state/adcserve/recordings";
    return {};
#endif
}


// ---- The recordings ----------------------------------------------------------------------

struct Recordings::Run {
    adcread::Options options;
    card_library::CardLibrary card;  // named(): its readings go through the converter
};

Recordings::Recordings(Setup setup) : setup_(std::move(setup)), counts_(setup_.folder) {
    std::string why;
    if (setup_.folder.empty())
        off_why_ = "no folder for them: give --recordings DIR";
    else if (!folder::make(setup_.folder, why))
        off_why_ = why;
    else
        counts_.read_index_file();  // the counts of the files an earlier start wrote
}

Recordings::~Recordings() {
    while (!finish("adcserve's end", 60)) {
    }
}

bool Recordings::ended_within(double seconds) {
    return host::wait_until(lock_, changed_, host::Deadline(seconds), [&] { return !running_; });
}

bool Recordings::finish(const std::string& stopped_by, double seconds) {
    {
        host::Locked hold(lock_);
        if (!running_)
            return true;
        stopped_by_ = stopped_by;
        stop_ = 1;
    }
    return ended_within(seconds);
}

bool Recordings::end_with_the_server(const std::string& stopped_by, double seconds) {
    // What a run takes to write its last lines once its reading is answered.
    constexpr double last_lines_s = 1.0;
    // More for a run that is writing them, not reading: a disk busy with
    // other writing can take seconds to sync, and the run ends whole after.
    constexpr double slow_disk_s = 5.0;
    const double asked_s = host::now_s();
    if (finish(stopped_by, std::max(0.0, seconds - last_lines_s)))
        return true;
    // Its reading waits in the queue, or is the one under way. The HTTP and
    // SCPI sides are closing by now: no one else is served, and whoever
    // still waits for a reading is answered at once without a value.
    if (setup_.card)
        setup_.card->stop();
    if (ended_within(last_lines_s))
        return true;
    if (readings_waited_ == 0) {
        if (ended_within(slow_disk_s))
            return true;
        host::Locked hold(lock_);
        if (running_)
            say("adcserve: recording %s could not end whole: its file did not take its last lines %.1f s after the "
                "stop (the disk does not answer); it ends with its last whole line", current_.c_str(),
                host::now_s() - asked_s);
        return !running_;
    }
    char waited[32];
    std::snprintf(waited, sizeof waited, "%.0f s", host::now_s() - asked_s);
    end_at_once(stopped_by + ", its reading under way left undone after " + waited + ": the card did not answer",
                last_lines_s);
    return false;
}

void Recordings::end_at_once(const std::string& stopped_by, double seconds) {
    const double asked_s = host::now_s();
    {
        host::Locked hold(lock_);
        if (!running_)
            return;
        stopped_by_ = stopped_by;
        stop_ = 2;
    }
    host::wait_until(lock_, changed_, host::Deadline(seconds), [&] { return ended_at_once_ || !running_; });
    host::Locked hold(lock_);
    if (!running_)  // ended whole after all, and said so
        return;
    if (ended_at_once_)
        say("adcserve: recording %s could not end whole: its reading under way did not return, its file ends with "
            "the summary of the readings before it: %s", current_.c_str(), said_.c_str());
    else
        say("adcserve: recording %s could not end whole: neither its reading under way nor its summary was done %.1f s "
            "after it was asked to end at once (the card or the disk does not answer); its file ends with its last "
            "whole line", current_.c_str(), host::now_s() - asked_s);
}

bool Recordings::of_the_running(const std::string& name) {
    if (!running_)
        return false;
    return name == current_ || name.rfind(stem_ + ".", 0) == 0 || name.rfind(stem_ + "-", 0) == 0;
}

void Recordings::start(const http::Request& request, http::Reply& reply) {
    if (!enabled())
        return refuse(reply, 503, "the recordings are off: " + off_why_);
    std::vector<std::string> arguments;
    std::string why;
    if (!read_arguments(request.body, arguments, why))
        return refuse(reply, 400, why);
    if (const std::string refusal = server_refusal(arguments); !refusal.empty())
        return refuse(reply, 400, refusal);
    std::string name;
    // Answered outside the lock: a client slow to take its answer must not
    // hold up the run, whose messages take the lock.
    if (const int status = begin_run(arguments, name, why))
        return refuse(reply, status, why);
    // No other run begins until this start has answered (begin_run): what
    // is read here, and removed, is this run's own.
    struct Answered {
        Recordings& r;
        ~Answered() {
            host::Locked hold(r.lock_);
            r.starting_ = false;
        }
    } answered{*this};
    // Its answer once the file is open and holds its first lines, or the run
    // has ended without (a folder it may not write, a full disk).
    host::wait_until(lock_, changed_, host::Deadline(10), [&] { return opened_ || !running_; });
    bool opened = false, running = false, taken = false;
    std::string first;
    {
        host::Locked hold(lock_);
        opened = opened_;
        running = running_;
        taken = taken_;
        why = said_;
        first = first_;
    }
    // The file opened: a run in parts never writes the name it was given.
    if (opened)
        return reply.answer(201, json_type, "{\"name\": " + text::json_string(first) + "}");
    if (running)
        return refuse(reply, 500, name + " is not open after 10 s: the disk does not answer");
    // It could not write its first lines (a full disk, a folder it may not
    // write): what it made is no recording, and would take a name in the
    // listing. Where its name was taken, it made nothing.
    if (!taken)
        remove_unbegun(name.substr(0, name.rfind('.')));
    refuse(reply, taken ? 409 : 500, why.empty() ? "the recording could not begin" : why);
}

void Recordings::remove_unbegun(const std::string& stem) {
    // Its files, and only its: no file of the folder began with its stem
    // when it began (free_stem), and no other run has begun since. Each is
    // empty: a write that fails is cut back to the file's last whole line.
    for (const folder::Entry& e : folder::regular_files(setup_.folder)) {
        if (e.bytes != 0 || !(e.name.rfind(stem + ".", 0) == 0 || e.name.rfind(stem + "-", 0) == 0))
            continue;
        std::string why;
        if (folder::remove(setup_.folder, e.name, why))
            say("adcserve: recording %s removed: it could not begin", e.name.c_str());
        else
            say("adcserve: recording %s could not begin, and cannot be removed: %s", e.name.c_str(), why.c_str());
    }
}

namespace {

// The arguments as the log says them, a space before each: at most
// `most_said` bytes, then "...", cut at a character's end (they are UTF-8,
// read_arguments saw to it), so that a long note leaves the line whole.
std::string said_arguments(const std::vector<std::string>& arguments) {
    constexpr std::size_t most_said = 200;
    std::string words;
    for (const std::string& a : arguments)
        words += " " + a;
    if (words.size() <= most_said)
        return words;
    std::size_t end = most_said;
    while (end > 0 && (static_cast<unsigned char>(words[end]) & 0xC0) == 0x80)
        --end;  // words[end], the first byte left out, continues a character: it goes whole
    return words.substr(0, end) + "...";
}

// Whether `name` begins with `stem`, in any case: Windows takes "RUN-..."
// for "run-...", and elsewhere a name taken for that costs only a suffix.
bool begins_as(std::string_view name, std::string_view stem) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return name.size() >= stem.size() &&
           std::equal(stem.begin(), stem.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

// A new recording's name without its extension: its start's second, with
// -2, -3, ... where an entry of `folder` (or a part of one) already begins
// so, whatever it is: a file, but a link, a folder or a pipe too, none of
// which the run could make its file (a link would be written through, a
// pipe would hold the run's open up).
bool free_stem(const std::string& folder, std::string& stem, std::string& why) {
    const std::vector<std::string> there = folder::names(folder);
    const std::string base = stem_at(std::time(nullptr));
    stem = base;
    auto taken = [&](const std::string& s) {
        return std::any_of(there.begin(), there.end(), [&](const std::string& name) { return begins_as(name, s); });
    };
    for (int n = 2; taken(stem); ++n) {
        if (n > 100) {
            why = "too many recordings start in this second: start again in a second";
            return false;
        }
        stem = base + "-" + std::to_string(n);
    }
    return true;
}

// Why a start is refused where its file's name was free as the server chose
// it (free_stem) and is taken as the file is made: something was put there
// in between, by another program or a hand. adcread's own words for a file
// that holds something name --overwrite and --append, which the server
// refuses, and its path, which is the server's.
std::string taken_meanwhile(const std::string& name) {
    return name + " was put in the recordings folder as the recording began, under the name the server had chosen "
                  "for it: start again, and the recording takes a free name";
}

// adcread's own options from `arguments`, with the file (`csv_path`, the
// form where --format does not say), the bench and the card the server's;
// 0, or 400 with why.
int options_of(const std::vector<std::string>& arguments, const std::string& csv_path, const std::string& config,
               adcread::Options& o, std::string& why) {
    // The server's first: a client's option that wants a value (a last
    // "--note") cannot take one of them for it, and adcread's refusal of
    // what follows quotes the client's words alone (server_refusal has
    // refused --output, --config and "--" before).
    std::vector<std::string> line{"adcread", "--output", csv_path};
    if (!config.empty()) {
        line.push_back("--config");
        line.push_back(config);
    }
    line.insert(line.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : line)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string complaint;
    if (adcread::parse_options(static_cast<int>(argv.size() - 1), argv.data(), o, &complaint)) {
        why = complaint.empty() ? "the arguments are refused" : complaint;
        return 400;
    }
    if (o.calibrate || o.simulate || !o.library.empty() || o.share || o.check || o.append || o.overwrite) {
        why = "the arguments ask for what a recording on the server does not do";
        return 400;
    }
    // A reading is one request to the converter, which holds the card from
    // every other client until it is done: adcread's own bound (2^31
    // conversions) would hold it for hours, and a stop request waits for the
    // reading under way. So the bound a SCPI client has.
    if (o.count > facts::most_conversions_served) {
        why = "--count: " + std::to_string(o.count) + " conversions a reading are more than adcserve takes (" +
              std::to_string(facts::most_conversions_served) + "): " + facts::conversions_served_reason;
        return 400;
    }
    if (o.format == recording::Format::table) {
        why = "--format table is for a terminal: a recording is csv or jsonl";
        return 400;
    }
    if (o.split.seconds > 0 && o.split.seconds < shortest_served_part_s) {
        why = text::fill("--split-every: a part every {seconds:g} s is more often than adcserve splits a recording "
                         "(at least every {least:g} s): each part is a file of the folder, which the panel lists, "
                         "downloads and deletes",
                         {{"seconds", o.split.seconds}, {"least", shortest_served_part_s}});
        return 400;
    }
    if (o.split.bytes > 0 && o.split.bytes < smallest_served_part_bytes) {
        why = text::fill("--split-every: parts of {bytes} bytes are smaller than adcserve splits a recording into "
                         "(at least {least} bytes): each part is a file of the folder, which the panel lists, "
                         "downloads and deletes",
                         {{"bytes", o.split.bytes}, {"least", smallest_served_part_bytes}});
        return 400;
    }
    // The spreadsheet form is two files (sheet.h), which the server's list of
    // recordings, its downloads and its names take one at a time.
    if (o.format == recording::Format::spreadsheet) {
        why = "--format spreadsheet writes a file and its meta file: a recording on the server is csv or jsonl";
        return 400;
    }
    return 0;
}

}  // namespace

void Recordings::begun(const std::string& stem, const std::string& name, const std::string& arguments, Run* run) {
    running_ = true;
    starting_ = true;
    opened_ = false;
    ended_at_once_ = false;
    stem_ = stem;
    current_ = name;
    first_.clear();
    said_.clear();
    arguments_ = arguments;
    stopped_by_.clear();
    stop_ = 0;
    run_ = run;
    taken_ = false;
}

int Recordings::begin_run(const std::vector<std::string>& arguments, std::string& name, std::string& why) {
    auto run = std::make_unique<Run>();
    host::Locked hold(lock_);
    if (running_) {
        why = current_ + " is being recorded: stop it first (the card records one run at a time)";
        return 409;
    }
    if (starting_) {
        why = "a recording is starting: the card records one run at a time";
        return 409;
    }
    std::string stem;
    if (!free_stem(setup_.folder, stem, why))
        return 409;
    adcread::Options& o = run->options;
    if (const int status = options_of(arguments, folder::path_of(setup_.folder, stem + ".csv"), setup_.config, o, why))
        return status;
    const std::string extension = o.format == recording::Format::jsonl ? ".jsonl" : ".csv";
    o.output = folder::path_of(setup_.folder, stem + extension);
    run->card = named(*setup_.loaded);
    name = stem + extension;
    if (chosen_)
        chosen_(name);
    begun(stem, name, said_arguments(arguments), run.get());
    if (!host::start_thread(run_main, this)) {
        running_ = false;
        starting_ = false;
        run_ = nullptr;
        why = "the system gives no thread for the recording";
        return 503;
    }
    run.release();  // the run's thread deletes it
    return 0;
}

// Each reading in one request to the converter, both channels back to back
// (a request a channel, as the library's LitTension reads, would let another
// client's reading come between them), stamped when the card began it: a
// reading may wait 100 ms behind the SCPI clients' readings. The run keeps
// time by the clock the converter stamps on: the server's converter, given
// to the recordings as they are made (Setup).
recording::Caller Recordings::caller() {
    Recordings& r = *this;
    recording::Caller caller;
    caller.stop = &r.stop_;
    caller.stopped_by = [&r] {
        host::Locked hold(r.lock_);
        return r.stopped_by_;
    };
    caller.say = [&r](const std::string& line) {
        host::Locked hold(r.lock_);
        if (r.said_.size() < 4096)
            r.said_ += (r.said_.empty() ? "" : "; ") + line;
    };
    caller.opened = [&r](const std::string& path) {
        std::string part;  // the part before it, now whole: its count kept beside it
        long long rows = 0;
        {
            host::Locked hold(r.lock_);
            if (r.opened_)
                part = r.closing_ = r.current_, rows = r.closing_rows_ = r.rows_;
            r.current_ = recording::file_name_of(path);
            r.rows_ = 0;
            if (!r.opened_) {  // said by the name of the file it writes first, before any reading
                r.first_ = r.current_;
                say("adcserve: recording %s started:%s", r.first_.c_str(), r.arguments_.c_str());
            }
            r.opened_ = true;
            r.changed_.raise();
        }
        if (part.empty())
            return;
        r.counts_.ended(part, rows, false);
        host::Locked hold(r.lock_);
        r.closing_.clear();
    };
    caller.wrote = [&r](long long rows) {
        host::Locked hold(r.lock_);
        r.rows_ = rows;
    };
    Converter& card = *r.setup_.card;
    caller.clock = &card.clock();
    caller.read_reading = [&card, &waited = r.readings_waited_](const std::vector<int>& channels, int count,
                                                                 float* volts) {
        ++waited;
        const double began_s = card.read(channels.data(), channels.size(), count, volts).start_s;
        --waited;
        return began_s;
    };
    // The run writes only files it makes: something put under its first
    // file's name after the server chose it (free_stem) is left as it was,
    // and said in the server's words (adcread's name its options and paths).
    caller.taken = [&r](const std::string& path) {
        host::Locked hold(r.lock_);
        r.said_ = taken_meanwhile(recording::file_name_of(path));
        r.taken_ = true;
    };
    caller.ended_at_once = [&r] {
        host::Locked hold(r.lock_);
        r.ended_at_once_ = true;
        r.changed_.raise();
    };
    return caller;
}

void Recordings::run_main(void* self) {
    Recordings& r = *static_cast<Recordings*>(self);
    Run* run = nullptr;
    {
        host::Locked hold(r.lock_);
        run = r.run_;
    }
    const int status = recording::record_run(adcread::recording_plan(run->options), run->card, r.caller());
    delete run;
    r.after_run(status);
}

void Recordings::after_run(int status) {
    Recordings& r = *this;
    {
        // Its last file's count, kept beside it before the listing stops
        // taking it from the run.
        std::string last;
        long long rows = 0;
        {
            host::Locked hold(r.lock_);
            if (r.opened_)
                last = r.current_, rows = r.rows_;
        }
        if (!last.empty())
            r.counts_.ended(last, rows, true);
    }
    // The last the thread does with the recordings, under their lock: once
    // it is let go, they may go (the destructor waits for !running_).
    host::Locked hold(r.lock_);
    if (!r.opened_)
        say("adcserve: recording %s could not begin (arguments:%s): %s", r.current_.c_str(), r.arguments_.c_str(),
            r.said_.c_str());
    else
        say("adcserve: recording %s ended%s: %s", r.current_.c_str(), status == 0 ? "" : " with a failure",
            r.said_.c_str());
    r.running_ = false;
    r.run_ = nullptr;
    r.changed_.raise();
}

void Recordings::stop(const http::Request&, http::Reply& reply) {
    std::string name;
    {
        host::Locked hold(lock_);
        if (running_) {
            name = current_;
            stopped_by_ = "a stop request to adcserve";
            stop_ = 1;
        }
    }
    if (name.empty())
        return refuse(reply, 409, "no recording is running");
    // It ends after its current reading: at once, but for a card that does
    // not answer (0.1 s a conversion, up to 2 x 1000 of them). Not said as
    // ended before it has: the file is still written to until then.
    if (!ended_within(stop_wait_s_))
        return reply.answer(202, json_type, "{\"name\": " + text::json_string(name) + ", \"ending\": true}");
    reply.answer(200, json_type, "{\"name\": " + text::json_string(name) + "}");
}

void Recordings::list(const http::Request&, http::Reply& reply) {
    if (!enabled())
        return refuse(reply, 503, "the recordings are off: " + off_why_);
    const std::uint64_t before = counts_.generation();
    std::vector<folder::Entry> entries = folder::regular_files(setup_.folder);
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const folder::Entry& e) { return !good_name(e.name); }),
                  entries.end());
    std::sort(entries.begin(), entries.end(),
              [](const folder::Entry& a, const folder::Entry& b) { return a.modified_s > b.modified_s; });
    {
        // The counts of files that are gone (deleted by hand, say) go too.
        std::set<std::string> there;
        for (const folder::Entry& e : entries)
            there.insert(e.name);
        counts_.keep_only(there, before);
    }
    if (entries.size() > most_listed)
        entries.resize(most_listed);
    // The running recording's file: its readings are those the run has
    // written (none before it has opened it); likewise the part it has just
    // closed, while its count is being kept. The rest: listing.h. No file
    // is read under a lock here.
    bool running = false;
    std::string current, closing;
    long long rows = 0, closing_rows = 0;
    {
        host::Locked hold(lock_);
        running = running_;
        current = current_;
        rows = opened_ ? rows_ : 0;
        closing = closing_;
        closing_rows = closing_rows_;
    }
    struct Row {
        std::string started, json;
    };
    std::vector<Row> rows_listed;
    for (const folder::Entry& e : entries) {
        const bool its = running && e.name == current;
        const listing::Counts::Shown shown = counts_.shown(e, its);
        // Not a recording's first lines: the time it last changed.
        const std::string started =
            shown.started.empty() ? recording::utc_seconds(e.modified_s, "%Y-%m-%dT%H:%M:%SZ") : shown.started;
        const long long readings = its ? rows : !closing.empty() && e.name == closing ? closing_rows : shown.readings;
        rows_listed.push_back(
            {started, "{\"name\": " + text::json_string(e.name) + ", \"started\": " + text::json_string(started) +
                          ", \"readings\": " + (readings == listing::unknown ? "null" : std::to_string(readings)) +
                          ", \"bytes\": " + std::to_string(e.bytes) + ", \"running\": " + (its ? "true" : "false") +
                          "}"});
    }
    std::stable_sort(rows_listed.begin(), rows_listed.end(),
                     [](const Row& a, const Row& b) { return a.started > b.started; });
    std::string body = "{\"folder\": " + text::json_string(setup_.folder) + ", \"recordings\": [";
    for (std::size_t i = 0; i < rows_listed.size(); ++i)
        body += (i ? ", " : "") + rows_listed[i].json;
    reply.answer(200, json_type, body + "]}");
}

void Recordings::remove(const http::Request& request, http::Reply& reply) {
    if (!enabled())
        return refuse(reply, 503, "the recordings are off: " + off_why_);
    const std::string name = name_in(request, "/api/recordings/");
    folder::Entry entry;
    if (!good_name(name) || !folder::regular_file(setup_.folder, name, entry))
        return refuse(reply, 404, "no such recording");
    std::string why;
    int status = 0;
    {
        // Under the lock, so that no run begins in its place meanwhile.
        host::Locked hold(lock_);
        if (of_the_running(name))
            why = name + " is being recorded: stop it first", status = 409;
        else if (!folder::remove(setup_.folder, name, why))
            why = "cannot delete " + name + ": " + why, status = 500;
    }
    if (status)
        return refuse(reply, status, why);
    counts_.forget(name);
    say("adcserve: recording %s deleted", name.c_str());
    reply.answer(204, "", "");
}

void Recordings::download(const http::Request& request, http::Reply& reply) {
    if (!enabled())
        return refuse(reply, 503, "the recordings are off: " + off_why_);
    const std::string name = name_in(request, "/recordings/");
    if (!good_name(name))
        return refuse(reply, 404, "no such recording");
    // Looked at with whether the running recording writes it, under the
    // lock, so that no run begins or ends between the two: a finished file
    // is written no more, a running one only at its end.
    folder::Entry entry;
    bool found = false, running = false;
    {
        host::Locked hold(lock_);
        running = of_the_running(name);
        found = running ? folder::written(setup_.folder, name, entry) : folder::regular_file(setup_.folder, name, entry);
    }
    if (!found)
        return refuse(reply, 404, "no such recording");
    std::FILE* f = folder::open_regular(setup_.folder, name);
    if (!f)
        return refuse(reply, 404, "no such recording");
    // Its length, said before its body, so that a download cut short is
    // seen short: what the file held when it was looked at; of a file of
    // the running recording, its whole lines within that (a line is
    // written at once, but may be looked at in the middle of its writing).
    long long length = std::max<long long>(entry.bytes, 0);
    if (running && (length = whole_lines_in(f, length)) < 0) {
        std::fclose(f);
        return refuse(reply, 500, "no line of " + name + " ends in its last " + std::to_string(line_end_searched) +
                                      " bytes: it is no recording as the server writes one");
    }
    if (!reply.begin(200, content_type(name), {{"Content-Disposition", "attachment; filename=\"" + name + "\""}},
                     length)) {
        std::fclose(f);
        return;
    }
    static constexpr std::size_t piece = 64 * 1024;
    std::unique_ptr<char[]> buffer(new char[piece]);
    for (long long left = length; left > 0;) {
        const std::size_t n = std::fread(buffer.get(), 1, static_cast<std::size_t>(std::min<long long>(piece, left)), f);
        if (n == 0 || !reply.send(std::string_view(buffer.get(), n)))
            break;  // cut short since it was looked at: the server says so, and the client sees it short
        left -= static_cast<long long>(n);
    }
    std::fclose(f);
}

void add_recording_routes(http::Server& server, Recordings& recordings) {
    using http::Reply;
    using http::Request;
    Recordings* r = &recordings;
    server.add({"GET", "/api/recordings", false, false, [r](const Request& q, Reply& a) { r->list(q, a); }});
    server.add({"POST", "/api/recordings", false, true, [r](const Request& q, Reply& a) { r->start(q, a); }});
    server.add({"POST", "/api/recordings/stop", false, true, [r](const Request& q, Reply& a) { r->stop(q, a); }});
    server.add({"DELETE", "/api/recordings/", true, true, [r](const Request& q, Reply& a) { r->remove(q, a); }});
    // A download holds its connection for as long as its client takes the
    // file: its share keeps a crowd of slow readers from the others.
    server.add({"GET", "/recordings/", true, false, [r](const Request& q, Reply& a) { r->download(q, a); },
                http::Share::download});
}

}  // namespace morvante::adcserve
