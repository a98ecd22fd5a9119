// Replay of a recording: the column of one channel in a CSV file that
// adcread wrote, against its elapsed_s column.
//
// The file is read while the host loads the simulator, so nothing in it may
// hold the load up: only a regular file is read (a FIFO would block the load
// until someone writes to it, /dev/zero would never end), and a line or a
// file past its cap is refused rather than read into memory.
#include "replay.h"

#include "parse.h"

#include <sys/stat.h>

#include <fcntl.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace morvante::sim {

namespace {

// A recording has 30 to 60 bytes per row: a GiB is some twenty million
// readings, a week at 30 Hz.
constexpr long long longest_line = 1LL << 20;
constexpr long long largest_file = 1LL << 30;

// A finite number that takes the whole cell, or NaN for adcread's "nan".
bool value_of(std::string_view cell, double& value) {
    if (cell == "nan") {
        value = NAN;
        return true;
    }
    const auto number = parse::finite_number(cell);
    value = number.value_or(0.0);
    return number.has_value();
}

// The cells of a row, cut at every ',' outside quotes: a run with markers
// (--markers) writes its marker cell quoted where the text holds a ',' or a
// '"' (an inner '"' doubled), and those commas separate nothing. A cell
// keeps its quotes: only the numbers' cells, which have none, are read.
std::vector<std::string_view> cells_of(std::string_view line) {
    std::vector<std::string_view> cells;
    bool quoted = false;  // a doubled '"' inside a quoted cell turns it off and on again
    std::size_t from = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] == '"') {
            quoted = !quoted;
        } else if (line[at] == ',' && !quoted) {
            cells.push_back(line.substr(from, at - from));
            from = at + 1;
        }
    }
    cells.push_back(line.substr(from));
    return cells;
}

// The file, opened for reading if it is a regular file of at most
// largest_file bytes; nullptr, with the reason in `why`, otherwise.
std::FILE* open_recording(const std::string& path, std::string& why) {
    int flags = O_RDONLY;
#ifdef O_NONBLOCK
    flags |= O_NONBLOCK;  // opening a FIFO must not wait for its writer
#endif
#ifdef O_BINARY
    flags |= O_BINARY;
#endif
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC;
#endif
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        why = "cannot open " + path;
        return nullptr;
    }
    struct stat about {};
    const char* wrong = nullptr;
    if (::fstat(fd, &about) != 0)
        wrong = " cannot be read";
    else if (!S_ISREG(about.st_mode))
        wrong = " is not a regular file";
    else if (about.st_size > largest_file)
        wrong = " is larger than 1 GiB";
    std::FILE* file = wrong ? nullptr : ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        why = path + (wrong ? wrong : " cannot be read");
    }
    return file;
}

// Hands each complete line of `file` to `line(text, number)` without its
// line end, until `line` says false. A last line without its newline is left
// out: a recording cut off by a full disk or a killed writer ends in a
// partial row, whose last number may look whole ("1.2" of "1.25").
template <class Line>
bool each_line(std::FILE* file, const std::string& path, std::string& why, Line&& line) {
    std::string pending;
    std::vector<char> block(1 << 16);
    long long total = 0, number = 0;
    for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), file)) > 0;) {
        if ((total += static_cast<long long>(got)) > largest_file) {  // it grew while being read
            why = path + " is larger than 1 GiB";
            return false;
        }
        std::string_view rest(block.data(), got);
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
            std::string_view text = rest.substr(0, end);
            if (!pending.empty()) {
                pending.append(text);
                text = pending;
            }
            ++number;
            if (static_cast<long long>(text.size()) > longest_line) {
                why = path + " line " + std::to_string(number) + " is longer than 1 MiB";
                return false;
            }
            if (!text.empty() && text.back() == '\r')
                text.remove_suffix(1);
            if (!line(text, number))
                return false;
            pending.clear();
        }
        if (static_cast<long long>(pending.size() + rest.size()) > longest_line) {
            why = path + " line " + std::to_string(number + 1) + " is longer than 1 MiB";
            return false;
        }
        pending.append(rest);
    }
    if (std::ferror(file)) {
        why = path + " cannot be read";
        return false;
    }
    return true;
}

}  // namespace

std::optional<Trace> read_trace(const std::string& path, int channel, std::string& why) {
    std::FILE* file = open_recording(path, why);
    if (!file)
        return std::nullopt;
    const std::string column = "ch" + std::to_string(channel) + "_V";
    std::size_t time_at = std::string::npos, volts_at = std::string::npos, width = 0;
    Trace trace;
    const bool read = each_line(file, path, why, [&](std::string_view line, long long number) {
        if (line.empty() || line[0] == '#')
            return true;
        const std::vector<std::string_view> cells = cells_of(line);
        if (width == 0) {  // the header
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (cells[i] == "elapsed_s") time_at = i;
                if (cells[i] == column) volts_at = i;
            }
            if (time_at == std::string::npos || volts_at == std::string::npos) {
                why = path + " has no elapsed_s and " + column + " columns";
                return false;
            }
            width = cells.size();
            return true;
        }
        double seconds = 0.0, volts = 0.0;
        if (cells.size() != width || !value_of(cells[time_at], seconds) || std::isnan(seconds) ||
            !value_of(cells[volts_at], volts) || (!trace.seconds.empty() && seconds < trace.seconds.back())) {
            why = path + " line " + std::to_string(number) + " is not a reading";
            return false;
        }
        trace.seconds.push_back(seconds);
        trace.volts.push_back(volts);
        return true;
    });
    std::fclose(file);
    if (!read)
        return std::nullopt;
    if (trace.seconds.empty()) {
        why = path + " holds no complete reading";
        return std::nullopt;
    }
    const double first = trace.seconds.front();
    for (double& s : trace.seconds)
        s -= first;
    const std::size_t n = trace.seconds.size();
    if (n > 1)
        trace.period = trace.seconds.back() * static_cast<double>(n) / static_cast<double>(n - 1);
    if (!std::isfinite(trace.period)) {
        why = path + " spans more time than can be played";
        return std::nullopt;
    }
    return trace;
}

}  // namespace morvante::sim
