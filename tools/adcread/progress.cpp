/*
 * Draws a one-line status on the given stream and overwrites it in place with a carriage return.
 * update keeps the latest reading and time, but redraws only on the first draw, once 0.1 s has
 * passed since the last one, or for the final planned reading. clear blanks the line so that other
 * output starts on an empty line. Nothing is drawn while disabled.
 */
#include "progress.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace morvante::adcread {

namespace {
constexpr int line_width = 79;
constexpr double redraw_every_s = 0.1;
}

Progress::Progress(std::FILE* terminal, bool enabled, long long total, double planned_s,
                   const std::vector<int>& channels, bool simulated)
    : terminal_(terminal), enabled_(enabled), total_(total), planned_s_(planned_s), channels_(channels),
      simulated_(simulated) {}

void Progress::update(const schedule::Reading& reading, double now_s) {
    if (!enabled_)
        return;
    last_ = reading;
    now_s_ = now_s;
    // The final reading, where index + 1 equals total, is always drawn, so the line ends showing
    // for example "10/10".
    if (shown_ && now_s - drawn_at_s_ < redraw_every_s && reading.index + 1 != total_)
        return;
    drawn_at_s_ = now_s;
    draw();
}

namespace {

// printf into a string of whatever length it takes.
template <class... Args>
void append(std::string& text, const char* format, Args... args) {
    // The first call only measures the output. The buffer then grows by n + 1 for the NUL that
    // snprintf writes, and that byte is trimmed off again afterwards.
    const int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0)
        return;
    const std::size_t at = text.size();
    text.resize(at + static_cast<std::size_t>(n) + 1);
    std::snprintf(&text[at], static_cast<std::size_t>(n) + 1, format, args...);
    text.resize(at + static_cast<std::size_t>(n));
}

}  // namespace

void Progress::draw() {
    // Any plan fits: the text grows as it must, and the line shows its start.
    std::string text = simulated_ ? "SIMULATED  " : "";
    if (total_ >= 0)
        append(text, "%lld/%lld", last_.index + 1, total_);
    else
        append(text, "%lld", last_.index + 1);
    append(text, "  %.1f s", now_s_);
    if (planned_s_ >= 0)
        append(text, ", %.1f s left", std::fmax(0.0, planned_s_ - now_s_));
    for (std::size_t i = 0; i < last_.volts.size() && i < channels_.size(); ++i) {
        if (std::isnan(last_.volts[i]))
            append(text, "  ch%d -", channels_[i]);
        else
            append(text, "  ch%d %+.4f V", channels_[i], last_.volts[i]);
    }
    // The text is padded or cut to exactly 79 columns, so a shorter line fully covers the longer
    // one before it. Anything past column 79 is not shown.
    std::fprintf(terminal_, "\r%-*.*s", line_width, line_width, text.c_str());
    std::fflush(terminal_);
    shown_ = true;
}

void Progress::clear() {
    if (!shown_)
        return;
    // Writes 79 spaces over the line, then returns the cursor to its start.
    std::fprintf(terminal_, "\r%*s\r", line_width, "");
    std::fflush(terminal_);
    shown_ = false;
}

}  // namespace morvante::adcread
