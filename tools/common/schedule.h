// adcread's schedule: when each reading of a run is taken, on a clock that a
// test can script. The rules are written once, in docs/schedule.md; the cases
// that hold the code to them are tests/data/schedule_cases.txt.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvante::schedule {

struct Plan {
    std::vector<int> channels{0, 1};
    int count = 10;             // conversions per reading, averaged by LitTension
    double interval_s = 1.0;    // 0: back to back
    long long readings = 10;    // readings of the schedule, taken or skipped; -1: no limit
    double duration_s = -1.0;   // no reading due, or taken, at or after it; < 0: no limit
};

// How long the plan runs, if that is known in advance; -1 if it runs until stopped.
double planned_seconds(const Plan& plan);

struct Reading {
    long long index = 0;             // its place in the schedule
    double elapsed_s = 0.0;          // when it was taken, from the start
    std::vector<float> volts;        // one per channel of the plan; NaN: no reading
    bool trigger = false;            // a triggered run's time zero: the reading that fired it (or the time-out's)
    std::string marker;              // the markers given since the row before it, where the run takes them ("": none)
};

// The clock a recording keeps time by: the system's monotonic clock, or a
// scripted one in tests. `stop` counts the Ctrl-Cs so far.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now_s() = 0;
    // Returns once now_s() >= t_s, or soon after `stop` becomes non-zero.
    virtual void wait_until(double t_s, const std::atomic<int>& stop) = 0;
};

// The tools' one monotonic clock, host::now_s() (common/threads.h): the
// clock adcserve's converter stamps its readings on, so that a schedule that
// takes their stamps compares them with its own due times on the same clock
// (on Windows, QueryPerformanceCounter, where std::chrono::steady_clock may
// be another count).
class SteadyClock : public Clock {
public:
    double now_s() override;
    void wait_until(double t_s, const std::atomic<int>& stop) override;
};


struct Totals {
    long long taken = 0;          // readings taken
    long long skipped = 0;        // readings whose time passed while the run was more than an interval
                                  // behind, or due before the end that the run reached first
    long long late = 0;           // readings taken more than facts::late_after_s after their due time
    double worst_late_s = 0.0;    // the most a reading was taken after its due time
    long long without_value = 0;  // readings with at least one channel without a value
    bool interrupted = false;     // `stop` ended the run
    std::string stopped_by;       // what did ("Ctrl-C", "SIGTERM", "SIGHUP"), where the run says
    bool output_failed = false;   // `emit` refused a reading
    double seconds = 0.0;         // from the start to the end of the last reading
};

// Runs the plan from now. `read_channel` gives a channel's volts (NaN: no
// reading); `emit` takes each finished reading, with the totals counting it,
// and says whether the output accepted it (a reading it refused is not
// counted, and ends the run). `stop` (Ctrl-C) ends the run after the
// current reading.
// `enough`, where given, is asked after each reading the output took: true
// ends the run there, as its plan's end would (a triggered run that has its
// captures).
// A reading is stamped with the clock's time just before its first channel
// is read: the moment the card began it, where nothing else uses the card.
Totals run_schedule(const Plan& plan, Clock& clock, const std::function<float(int channel)>& read_channel,
              const std::function<bool(const Reading&, const Totals&)>& emit, const std::atomic<int>& stop,
              const std::function<bool()>& enough = {});

// Reads every channel of the plan at once, in its order, into `volts` (one
// per channel, sized so; NaN: no reading), and gives the time on the
// schedule's clock at which the card began the reading's first conversion.
using ReadStamped = std::function<double(std::vector<float>& volts)>;

// The same schedule, for a reader that shares the card: its reading may
// wait for the card after it was asked for (adcserve's converter serves
// every client in turn), so the reading carries the time the card began it,
// which the reader gives, and its lateness is counted from that time. The
// run's time zero is its first reading's stamp; or `zero_s`, where given:
// the clock's time at which the run's file says it started, written before
// its first reading could wait for the card, from which every reading's time
// then counts, the first's too. A reading whose stamp is at or after the
// plan's duration is past the end: it is not kept, but counted as skipped.
Totals run_schedule(const Plan& plan, Clock& clock, const ReadStamped& read_reading,
              const std::function<bool(const Reading&, const Totals&)>& emit, const std::atomic<int>& stop,
              const std::function<bool()>& enough = {}, std::optional<double> zero_s = std::nullopt);

}  // namespace morvante::schedule
