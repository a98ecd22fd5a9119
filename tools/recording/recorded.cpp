// Reading a recording back (--append): a run goes on with a recording only
// where it would have written the same form, channels, bench, conversions per
// reading and card, and the recording's last line is whole. (A recording of
// an adcread before 1.1 does not say which card it had.)
#include "recording/recorded.h"

#include "common/facts.h"
#include "recording/parts.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace morvante::recording {

namespace {

const char* const not_adcreads = "it is not a recording of adcread's in this form";

// What a recording says of itself that a run going on with it must match.
struct Said {
    std::string start;           // its time 0, as utc_text wrote it
    int simulated = -1;          // 1: the simulated card, 0: a real one, -1: not said
    double count = -1;           // conversions per reading
    bool columns_match = false;  // the channels (in CSV, every column) this run would write
    std::string bench_lines;     // CSV: its "# channel.N = ..." lines
    bool bench_match = true;     // JSON lines: its "bench" is this run's, or both have none
    bool whole = true;           // its last line ends with a newline
    double last_elapsed_s = 0.0;
    bool has_bench = false;      // it was recorded with a bench file
    std::string bench_file;      // which, where it says
    std::string continued_in;    // the next part, where it is a part of a split run and not the last
    bool markers = false;        // it has a marker column (CSV), or markers on its rows or in a summary (JSON lines)
    bool seen_summary = false;   // JSON lines: a summary line, which says "markers" where its run took them
};

// The number after `key` in `line`, if there is one.
bool number_after(const std::string& line, const std::string& key, double& value) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos)
        return false;
    char* end = nullptr;
    value = std::strtod(line.c_str() + at + key.size(), &end);
    return end != line.c_str() + at + key.size();
}

// The JSON string that starts at `at` in `line` (at its opening quote), as
// json_string wrote it; "" where there is none.
std::string json_text_at(const std::string& line, std::size_t at) {
    std::string text;
    if (at >= line.size() || line[at] != '"')
        return text;
    for (std::size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            text += line[i];
        } else if (line[++i] == 'u' && i + 4 < line.size()) {
            text += static_cast<char>(std::strtol(line.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
        } else {
            text += line[i];  // \" or \\ (json_string writes no other)
        }
    }
    return text;
}

// Whether `line` is the one that ends a part of a split run, naming the next
// part (`next`).
bool continued_line(const std::string& line, Format format, std::string& next) {
    const std::string mark = format == Format::csv ? "# continued in: " : "{\"continued_in\": ";
    if (line.rfind(mark, 0) != 0)
        return false;
    next = format == Format::csv ? line.substr(mark.size()) : json_text_at(line, mark.size());
    return true;
}

// The part that the part at `path` names at its end, "" where it names none
// (the last part). The line is the part's last: its tail is enough.
std::string next_part_of(const std::string& path, Format format) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    const std::streamoff tail = std::min<std::streamoff>(size, 64 * 1024);
    std::string text(static_cast<std::size_t>(tail), '\0');
    in.seekg(size - tail);
    in.read(text.data(), tail);
    std::istringstream lines(text);
    std::string line, next, named;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (continued_line(line, format, named))
            next = named;
    }
    return next;
}

// The last part of the split run that the part `path` goes on from in
// `next`: each part names the next, in its own folder. Where a part named is
// not there, that part, with `missing`.
std::string last_part(const std::string& path, std::string next, Format format, bool& missing) {
    std::set<std::string> seen{path};
    std::string part = path;
    while (!next.empty()) {
        const std::string named = part.substr(0, part.size() - file_name_of(part).size()) + next;
        if (!seen.insert(named).second)
            break;  // parts that name each other in a ring (edited by hand): no end to find
        if (!std::ifstream(named, std::ios::binary)) {
            missing = true;
            return named;
        }
        part = named;
        next = next_part_of(part, format);
    }
    return part;
}

// "0, 1": the channels as a JSON list's items.
std::string channel_list(const std::vector<int>& channels) {
    std::string text;
    for (std::size_t i = 0; i < channels.size(); ++i)
        text += (i ? ", " : "") + std::to_string(channels[i]);
    return text;
}

// A line of a CSV recording: its '#' lines, its columns, a row's time.
void read_csv_line(const std::string& line, const Header& header, Said& said) {
    double elapsed;
    if (line.rfind("# start: ", 0) == 0)
        said.start = line.substr(9);
    else if (line.rfind("# card: ", 0) == 0)
        said.simulated = line.substr(8) == facts::simulated_card_text;
    else if (line.rfind("time_utc,", 0) == 0) {
        said.columns_match = line == csv_columns(header);
        said.markers = line.size() >= 7 && line.compare(line.size() - 7, 7, ",marker") == 0;
    }
    else if (line.rfind("# channel.", 0) == 0)
        said.bench_lines += line + "\n";
    else if (line.rfind("# bench: ", 0) == 0) {
        said.has_bench = true;
        said.bench_file = line.substr(9);
    } else if (continued_line(line, Format::csv, said.continued_in)) {
        return;
    } else if (line.rfind("# conversions per reading: ", 0) == 0)
        number_after(line, ": ", said.count);
    else if (!line.empty() && line[0] != '#' && number_after(line, ",", elapsed))
        said.last_elapsed_s = elapsed;
}

// The first line of a JSON lines recording, which holds what the CSV's '#'
// lines do; false where it is not adcread's.
bool read_jsonl_facts(const std::string& line, const schedule::Plan& plan, const Header& header, Said& said) {
    const std::size_t at = line.find("\"start\": \"");
    if (line.rfind("{\"adcread\": ", 0) != 0 || at == std::string::npos)
        return false;
    said.start = line.substr(at + 10, line.find('"', at + 10) - at - 10);
    number_after(line, "\"conversions_per_reading\": ", said.count);
    if (line.find("\"simulated\": true") != std::string::npos)
        said.simulated = 1;
    else if (line.find("\"simulated\": false") != std::string::npos)
        said.simulated = 0;
    said.columns_match = line.find("\"channels\": [" + channel_list(plan.channels) + "]") != std::string::npos;
    const std::size_t bench_at = line.find(", \"bench\": ");
    said.has_bench = bench_at != std::string::npos;
    if (said.has_bench && line.compare(bench_at + 11, 9, "{\"file\": ") == 0)
        said.bench_file = json_text_at(line, bench_at + 20);
    said.bench_match = header.bench.any()
                           ? bench_at != std::string::npos &&
                                 line.compare(bench_at + 11, std::string::npos, bench_json(header) + "}") == 0
                           : bench_at == std::string::npos;
    return true;
}

// Why a run cannot go on with the part of a split run at `path` that names
// `next` as the one after it: rows after that line would come before the
// next part's in time, and the readers refuse such a run.
std::string not_the_last_part(const std::string& path, const std::string& next, Format format) {
    bool missing = false;
    const std::string last = last_part(path, next, format, missing);
    if (missing)
        return "it is a part of a split run that goes on in " + next + ", and the run's part " + last +
               " is not there: only the last part of a run can be added to";
    return "it is a part of a split run that goes on in " + next + ": add to its last part, " + last;
}

// Why a run of `plan` on the card of `header` cannot go on with a recording
// that says `said`; "" where it can, with the recording's time 0 in `start`.
std::string refusal(const std::string& path, const Said& said, Format format, const schedule::Plan& plan,
                    const Header& header, std::chrono::system_clock::time_point& start) {
    if (said.start.empty() || !utc_time(said.start, start))
        return not_adcreads;
    if (!said.continued_in.empty())
        return not_the_last_part(path, said.continued_in, format);
    if (said.has_bench && !header.bench.any())
        return "it was recorded with a bench file" + (said.bench_file.empty() ? "" : " (" + said.bench_file + ")") +
               ", and this run has none: give it with --config";
    if (!said.has_bench && header.bench.any())
        return "it was recorded without a bench file, and this run has one (" + header.bench.path + ")";
    if (said.markers && !header.markers)
        return "it was recorded with --markers (its rows carry markers): add to it with --markers";
    if (!said.markers && header.markers && (format == Format::csv || said.seen_summary))
        return "it was recorded without --markers (its rows carry none): add to it without --markers";
    if (!said.columns_match)
        return "it records other channels";
    std::string bench_lines;
    if (header.bench.any())
        for (int channel : header.channels)
            bench_lines += "# " + bench_line(header, channel) + "\n";
    if (format == Format::csv ? said.bench_lines != bench_lines : !said.bench_match)
        return "its channels' names, units or scales are not those of this bench";
    if (said.simulated >= 0 && said.simulated != static_cast<int>(header.simulated))
        return said.simulated ? "it records the SIMULATED card, and this run reads a real one"
                              : "it records a real card, and this run reads the SIMULATED one";
    if (said.count != plan.count)
        return "its readings are means of another count of conversions";
    if (!said.whole)
        return "its last line is cut off";
    return {};
}

}  // namespace

bool read_recording(const std::string& path, Format format, const schedule::Plan& plan, const Header& header,
                    Recorded& recorded, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    Said said;
    std::string line;
    for (bool first = true; std::getline(in, line); first = false) {
        said.whole = !in.eof();  // getline stopped at a newline
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);  // a UTF-8 byte order mark, as Notepad writes one
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        double elapsed;
        if (format == Format::csv) {
            read_csv_line(line, header, said);
        } else if (first) {
            if (!read_jsonl_facts(line, plan, header, said)) {
                why = not_adcreads;
                return false;
            }
        } else if (number_after(line, "\"elapsed_s\": ", elapsed)) {
            said.last_elapsed_s = elapsed;
            said.markers = said.markers || line.find(", \"marker\": \"") != std::string::npos;
        } else if (line.rfind("{\"summary\": ", 0) == 0) {
            said.seen_summary = true;
            said.markers = said.markers || line.find(", \"markers\": [") != std::string::npos;
        } else {
            continued_line(line, format, said.continued_in);
        }
    }
    recorded.last_elapsed_s = said.last_elapsed_s;
    why = refusal(path, said, format, plan, header, recorded.start);
    return why.empty();
}

}  // namespace morvante::recording
