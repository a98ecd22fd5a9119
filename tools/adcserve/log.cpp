#include "log.h"

#include "common/threads.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace morvante::adcserve {

namespace {

host::Mutex log_lock;

}  // namespace

std::string said_line(std::string_view line) {
    if (line.size() <= longest_said)
        return std::string(line);
    constexpr std::string_view cut_mark = "...";
    const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80; };
    const std::size_t cut = longest_said - cut_mark.size();
    std::size_t end = cut;
    // line[end], the first byte left out, continues a character: that
    // character is left out whole. A character holds three bytes after its
    // first at most; bytes that continue none are cut where they fall.
    while (end > 0 && cut - end < 3 && continues(end))
        --end;
    if (continues(end) || static_cast<unsigned char>(line[end]) < 0xC0)
        end = cut;
    return std::string(line.substr(0, end)).append(cut_mark);
}

void say(const char* format, ...) {
    // Room for more than a line says, so that said_line sees where to cut.
    char line[2 * longest_said + 2];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const std::string whole = said_line(std::string_view(line, n < 0 ? 0 : std::min<std::size_t>(n, sizeof line - 1)));
    host::Locked hold(log_lock);
    std::fprintf(stderr, "%s\n", whole.c_str());
    std::fflush(stderr);
}

}  // namespace morvante::adcserve
