/*
 * Splits readings into triggered captures. While waiting, each reading's scaled trigger-channel
 * value goes to the trigger watch, and the latest pre_trigger readings are buffered. A trigger or
 * a time-out starts a capture whose rows, buffered ones included, are timed from the triggering
 * reading. Later readings join it until its count or span ends.
 */
#include "captures.h"

#include <cstdio>

namespace morvante::adcread {

Captures::Captures(const Header& header, const CaptureAsk& ask)
    : header_(header), ask_(ask), watch_(*header.trigger) {
    while (index_ < header.channels.size() && header.channels[index_] != header.trigger->channel)
        ++index_;
}

Captures::Out Captures::take(const schedule::Reading& reading, std::chrono::system_clock::time_point run_start) {
    Out out;
    if (done())
        return out;
    if (capturing_) {
        schedule::Reading row = reading;
        row.elapsed_s -= zero_s_;
        // A negative duration_s sets no span. A reading past the span ends the capture and then
        // falls through to the trigger watch, so it may start the next capture.
        if (ask_.duration_s >= 0 && row.elapsed_s >= ask_.duration_s) {
            ++captured_;  // its span is over: this reading is the next wait's
            capturing_ = false;
            wait_began_s_ = reading.elapsed_s;
        } else {
            out.rows.push_back(row);
            ++rows_;
            // Pre-trigger rows are not counted toward readings.
            if (++in_capture_ == ask_.readings) {
                ++captured_;
                capturing_ = false;
                wait_began_s_ = reading.elapsed_s;
            }
            return out;
        }
        if (done())
            return out;
    }
    const double value = bench::value_of(header_.bench.channels[header_.trigger->channel].scale,
                                         reading.volts.at(index_));
    const bool gathered = static_cast<long long>(before_.size()) >= ask_.pre_trigger;
    const bool fired = watch_.next(value, gathered);
    const bool timed_out = !fired && ask_.timeout_s >= 0 && reading.elapsed_s - wait_began_s_ >= ask_.timeout_s;
    if (!fired && !timed_out) {
        before_.push_back(reading);
        // Keeps only the latest pre_trigger readings; with pre_trigger 0 it empties at once.
        if (static_cast<long long>(before_.size()) > ask_.pre_trigger)
            before_.pop_front();
        return out;
    }
    // Worked: pre_trigger 2, readings every 0.5 s, trigger at 1.5 s. The buffered readings at 0.5
    // and 1.0 s go out at -1.0 and -0.5 s, and the trigger row at 0.
    zero_s_ = reading.elapsed_s;
    Capture c;
    c.number = captured_ + 1;
    c.timed_out = timed_out;
    c.run_s = zero_s_;
    c.zero = run_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::duration<double>(zero_s_));
    if (timed_out)
        timed_out_.push_back(c.number);
    out.capture = c;
    for (schedule::Reading row : before_) {
        row.elapsed_s -= zero_s_;
        out.rows.push_back(row);
    }
    rows_ += static_cast<long long>(before_.size());
    before_.clear();
    schedule::Reading row = reading;
    row.elapsed_s = 0.0;
    row.trigger = true;
    out.rows.push_back(row);
    ++rows_;
    in_capture_ = 1;
    capturing_ = true;
    // With readings 1 the capture ends on its trigger row.
    if (in_capture_ == ask_.readings) {
        ++captured_;
        capturing_ = false;
        wait_began_s_ = reading.elapsed_s;
    }
    return out;
}

std::string Captures::summary() const {
    // A capture under way counts as begun.
    const long long begun = captured_ + (capturing_ ? 1 : 0);
    char text[160];
    std::snprintf(text, sizeof text, "; %lld capture%s of %lld, %lld reading%s recorded", begun, begun == 1 ? "" : "s",
                  ask_.count, rows_, rows_ == 1 ? "" : "s");
    std::string words = text;
    if (begun == 0)
        words += " (no trigger came)";
    for (const long long n : timed_out_) {
        std::snprintf(text, sizeof text, "; capture %lld began at the time-out: no trigger within %g s", n,
                      ask_.timeout_s);
        words += text;
    }
    return words;
}

}  // namespace morvante::adcread
