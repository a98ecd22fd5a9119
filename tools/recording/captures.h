// A triggered run: readings are watched, not written, until the trigger
// fires; then the capture is written (the pre-trigger readings kept before
// it, the trigger's reading, the readings after), its times counted from
// the trigger's reading. Then the next capture is waited for, until the
// run has all it was asked for.
//
// A trigger fires only once the pre-trigger readings asked for have been
// taken since the wait began, so that every capture a trigger begins has all
// of them (as a scope's reference trigger does); an edge may still arm before
// that. With a time-out, a wait that lasts that long ends at the reading
// taken then, which becomes time zero as a trigger's would, marked as the
// time-out's: such a capture has the pre-trigger readings taken in its wait,
// fewer than asked where the time-out came first (the time-out is a bound on
// the wait, which more readings would stretch).
#pragma once

#include "recording/formats.h"
#include "bench_file/trigger.h"

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

namespace morvante::recording {

struct CaptureAsk {
    long long pre_trigger = 0;      // readings kept from before the trigger
    long long readings = 10;        // per capture, the trigger's reading the first; -1: no limit
    double duration_s = -1.0;       // or this long from the trigger, its reading at 0 included; < 0: no limit
    long long count = 1;            // captures in the run
    double timeout_s = -1.0;        // < 0: none
};

// The pre-trigger readings, the oldest first, held as a recording's rows
// hold them: a reading's index, time and a float a channel, 24 bytes with
// two channels (a schedule::Reading with its volts on the heap of their own
// takes about 160), so the most --pre-trigger allows, ten million, is about
// 240 MB. A deque, not a ring of the whole size: a short wait takes only
// what it holds.
class HeldReadings {
public:
    explicit HeldReadings(std::size_t channels = 0) : channels_(channels) {}
    void push_back(const schedule::Reading& reading);
    void pop_front() { held_.pop_front(); }
    std::size_t size() const { return held_.size(); }
    std::size_t channels() const { return channels_; }
    // The i-th reading held, its time `elapsed_s` less `zero_s`.
    schedule::Reading at(std::size_t i, double zero_s) const;

private:
    struct Held {
        long long index;
        double elapsed_s;
        std::array<float, 2> volts;
    };
    std::size_t channels_ = 0;
    std::deque<Held> held_;
};

class Captures {
public:
    Captures(const Header& header, const CaptureAsk& ask);

    // What a reading of the schedule (its time from the run's start) adds
    // to the recording: the first line of a capture where one begins, and
    // the rows, their times from the capture's zero. A capture's pre-trigger
    // rows stay as they were held, each made a Reading only when asked for:
    // ten million of them made at once would take over a gigabyte.
    struct Out {
        std::optional<Capture> capture;
        HeldReadings before;          // a capture's pre-trigger rows
        double zero_s = 0.0;          // their capture's time zero, from the run's start
        std::vector<schedule::Reading> rows;  // then these
        std::size_t size() const { return before.size() + rows.size(); }
        schedule::Reading row(std::size_t i) const {
            return i < before.size() ? before.at(i, zero_s) : rows[i - before.size()];
        }
    };
    Out take(const schedule::Reading& reading, std::chrono::system_clock::time_point run_start);

    bool done() const { return captured_ == ask_.count; }
    // "; 2 captures, 62 readings recorded (the 2nd at the time-out)", for the summary.
    std::string summary() const;

private:
    // Adds `reading` to the capture under way; false where the capture's
    // span ended before it, which makes it the next wait's.
    bool add_to_capture(const schedule::Reading& reading, Out& out);
    // Begins a capture at `reading`, which fired the trigger or came at the
    // time-out: its first line, the pre-trigger readings kept, then itself.
    void begin_capture(const schedule::Reading& reading, bool timed_out,
                       std::chrono::system_clock::time_point run_start, Out& out);
    // Ends the capture under way; the next wait begins `elapsed_s` into the run.
    void end_capture(double elapsed_s);

    const Header& header_;
    CaptureAsk ask_;
    std::size_t index_ = 0;            // the trigger channel's place in a reading's volts
    bench::TriggerWatch watch_;
    bool capturing_ = false;
    HeldReadings before_;              // the pre-trigger readings, the oldest first
    double wait_began_s_ = 0.0;
    double zero_s_ = 0.0;              // the current capture's time zero, from the run's start
    long long in_capture_ = 0;         // rows of the current capture after its pre-trigger ones
    long long captured_ = 0;           // captures complete
    long long rows_ = 0;               // rows recorded
    std::vector<long long> timed_out_; // the captures that began at a time-out
};

}  // namespace morvante::recording
