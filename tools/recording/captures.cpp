/*
 * Turns a run's stream of readings into triggered captures. take is called once per reading, in
 * order, and either adds the reading to the capture under way or holds it among the pre-trigger
 * readings while the trigger watch and the time-out decide whether a capture begins. begin_capture
 * hands the held readings over in the Out, end_capture restarts the wait's clock, and summary
 * reports the counts.
 */
#include "recording/captures.h"

#include "common/facts.h"
#include "common/text.h"

#include <algorithm>
#include <utility>

namespace morvante::recording {

void HeldReadings::push_back(const schedule::Reading& reading) {
    Held held{reading.index, reading.elapsed_s, {}};
    // Keeps only the first channels_ volts; Captures makes its holds with at most 2 channels, the
    // array's size.
    for (std::size_t i = 0; i < channels_ && i < reading.volts.size(); ++i)
        held.volts[i] = reading.volts[i];
    held_.push_back(held);
}

schedule::Reading HeldReadings::at(std::size_t i, double zero_s) const {
    const Held& held = held_[i];
    schedule::Reading row;
    row.index = held.index;
    row.elapsed_s = held.elapsed_s - zero_s;
    row.volts.assign(held.volts.begin(), held.volts.begin() + static_cast<std::ptrdiff_t>(channels_));
    return row;
}

Captures::Captures(const Header& header, const CaptureAsk& ask)
    : header_(header), ask_(ask), watch_(*header.trigger), before_(std::min<std::size_t>(header.channels.size(), 2)) {
    while (index_ < header.channels.size() && header.channels[index_] != header.trigger->channel)
        ++index_;
}

Captures::Out Captures::take(const schedule::Reading& reading, std::chrono::system_clock::time_point run_start) {
    Out out;
    // done() is asked again after the capture under way, because a reading past the last capture's
    // duration ends that capture and is then dropped rather than watched.
    if (done() || (capturing_ && add_to_capture(reading, out)) || done())
        return out;
    const double value = bench::value_of(header_.bench.channels[header_.trigger->channel].scale,
                                         reading.volts.at(index_));
    // gathered stays false until pre_trigger readings are held since the wait began; with a
    // pre_trigger of 0 it is always true.
    const bool gathered = static_cast<long long>(before_.size()) >= ask_.pre_trigger;
    const bool fired = watch_.next(value, gathered);
    const bool timed_out = !fired && ask_.timeout_s >= 0 && reading.elapsed_s - wait_began_s_ >= ask_.timeout_s;
    if (fired || timed_out) {
        begin_capture(reading, timed_out, run_start, out);
    } else {
        before_.push_back(reading);
        // Dropping the oldest reading keeps the hold at pre_trigger readings; with a pre_trigger
        // of 0, each reading is dropped as soon as it is held.
        if (static_cast<long long>(before_.size()) > ask_.pre_trigger)
            before_.pop_front();
    }
    return out;
}

bool Captures::add_to_capture(const schedule::Reading& reading, Out& out) {
    schedule::Reading row = reading;
    row.elapsed_s -= zero_s_;
    // With a duration of 0.5 and the trigger at 10.0 s, the reading at 10.5 s falls at 0.5, so it
    // is not written and it ends the capture.
    if (ask_.duration_s >= 0 && row.elapsed_s >= ask_.duration_s) {
        end_capture(reading.elapsed_s);  // its span is over: this reading is the next wait's
        return false;
    }
    out.rows.push_back(row);
    ++rows_;
    // A readings value of -1 never equals this count, which starts at 1, so only the duration can
    // end such a capture.
    if (++in_capture_ == ask_.readings)
        end_capture(reading.elapsed_s);
    return true;
}

void Captures::begin_capture(const schedule::Reading& reading, bool timed_out,
                             std::chrono::system_clock::time_point run_start, Out& out) {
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
    rows_ += static_cast<long long>(before_.size());
    out.zero_s = zero_s_;
    // The hold moves into out, and a new empty one with the same channel count takes its place for
    // the next wait.
    out.before = std::exchange(before_, HeldReadings(before_.channels()));
    schedule::Reading row = reading;
    row.elapsed_s = 0.0;
    row.trigger = true;
    out.rows.push_back(row);
    ++rows_;
    in_capture_ = 1;
    capturing_ = true;
    if (in_capture_ == ask_.readings)
        end_capture(reading.elapsed_s);
}

void Captures::end_capture(double elapsed_s) {
    ++captured_;
    capturing_ = false;
    wait_began_s_ = elapsed_s;
}

std::string Captures::summary() const {
    // A capture still under way counts as begun.
    const long long begun = captured_ + (capturing_ ? 1 : 0);
    std::string words = text::fill(facts::summary_captures, {{"begun", begun},
                                                             {"begun_s", text::plural(begun)},
                                                             {"count", ask_.count},
                                                             {"rows", rows_},
                                                             {"rows_s", text::plural(rows_)}});
    if (begun == 0)
        words += facts::summary_no_trigger;
    for (const long long n : timed_out_)
        words += text::fill(facts::summary_timed_out, {{"number", n}, {"timeout_s", ask_.timeout_s}});
    return words;
}

}  // namespace morvante::recording
