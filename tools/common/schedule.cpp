// The schedule of docs/schedule.md, as adcread keeps it.
#include "schedule.h"

#include "common/facts.h"
#include "common/threads.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace morvante::schedule {

double planned_seconds(const Plan& plan) {
    if (plan.readings >= 0) {
        const double span = static_cast<double>(plan.readings > 0 ? plan.readings - 1 : 0) * plan.interval_s;
        return plan.duration_s >= 0 && plan.duration_s < span ? plan.duration_s : span;
    }
    return plan.duration_s;
}

double SteadyClock::now_s() { return host::now_s(); }

void SteadyClock::wait_until(double t_s, const std::atomic<int>& stop) {
    // In short steps, so that Ctrl-C is seen within a twentieth of a second.
    // A sleep ends up to ~0.1 ms late (the system's timer slack), as long as
    // the interval of a 10,000-a-second run: the last fifth of a millisecond
    // is waited out awake instead, giving the processor up at each turn.
    constexpr double step_s = 0.05;
    constexpr double awake_s = 0.0002;
    for (double left = t_s - now_s(); left > 0 && !stop; left = t_s - now_s()) {
        if (left <= awake_s)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::duration<double>(left - awake_s < step_s ? left - awake_s : step_s));
    }
}

namespace {

// A number of intervals as a whole count, however short the interval (a
// SCPI client may ask for 1e-300 s): past 2^62, more readings than any run
// ever holds, it stays there rather than overflow.
constexpr double most_counted = 4611686018427387904.0;  // 2^62

long long whole_count(double intervals) {
    return intervals >= most_counted ? static_cast<long long>(most_counted) : static_cast<long long>(intervals);
}

// The first reading due at or after the end of the run.
long long first_at_or_after_the_end(const Plan& plan) {
    const double intervals = std::ceil(plan.duration_s / plan.interval_s);
    long long end = whole_count(intervals);
    if (intervals > 9007199254740992.0)  // 2^53: whole numbers past it are not all doubles, nor their products exact
        return end;
    while (end > 0 && static_cast<double>(end - 1) * plan.interval_s >= plan.duration_s)
        --end;
    while (static_cast<double>(end) * plan.interval_s < plan.duration_s)
        ++end;
    return end;
}

// The reading to go on with at `now` (seconds from the start), reading `k`
// being due more than one interval before: a burst of readings taken back to
// back would record nothing of the time they were due at, so every reading
// whose time has passed is skipped and the next one comes on time; never
// past the last reading, nor past the end of the run (the first reading due
// at or after it).
long long next_on_time(const Plan& plan, long long k, double now) {
    long long next = whole_count(std::floor(now / plan.interval_s)) + 1;
    if (next <= k)
        next = k + 1;
    if (plan.readings >= 0 && next > plan.readings)
        next = plan.readings;
    if (plan.duration_s >= 0) {
        const long long end = first_at_or_after_the_end(plan);
        if (next > end)
            next = end;  // > k: reading k was due before the end
    }
    return next;
}

// Whether every channel of a reading has a value.
bool all_have_values(const std::vector<float>& volts) {
    for (float v : volts)
        if (std::isnan(v))
            return false;
    return true;
}

// `totals` with one more reading taken, `lateness` after its due time, with
// a value on every channel or not (`all`), `seconds` into the run.
Totals with_reading(Totals totals, bool all, double lateness, double seconds) {
    ++totals.taken;
    totals.without_value += !all;
    totals.late += lateness > facts::late_after_s;
    if (lateness > totals.worst_late_s)
        totals.worst_late_s = lateness;
    totals.seconds = seconds;
    return totals;
}

// Both forms of run_schedule: `take(volts, asked_s)` reads the reading
// asked for at `asked_s` on the clock into `volts` and gives its stamp, the
// clock's time at which the card began it. `stamped`: the stamp may be later
// than the asking (the reading waited for the card), and the run's time zero
// is its first reading's stamp, or `zero_s` where given.
template <class Take>
Totals run(const Plan& plan, Clock& clock, const Take& take,
           const std::function<bool(const Reading&, const Totals&)>& emit, const std::atomic<int>& stop,
           const std::function<bool()>& enough, bool stamped, std::optional<double> zero_s = std::nullopt) {
    Totals totals;
    const bool timed = plan.interval_s > 0;
    double start = zero_s ? *zero_s : clock.now_s();
    Reading reading;
    reading.volts.reserve(plan.channels.size());
    // Past the end (the process was held off, or the reading waited for the
    // card): reading k, and any others due before the end, are skipped, so
    // that every reading of the schedule is counted.
    const auto skip_to_the_end = [&](long long k) {
        const long long end = timed ? next_on_time(plan, k, plan.duration_s + plan.interval_s) : k;
        if (end > k)
            totals.skipped += end - k;
    };
    for (long long k = 0; plan.readings < 0 || k < plan.readings;) {
        if (stop)
            break;
        // The run starts with its first reading, which is never late nor
        // skipped, however long the process is held off before it.
        if (k == 0 && !zero_s)
            start = clock.now_s();
        const double now = clock.now_s() - start;
        // k x interval, not a running sum: no drift, however long the run.
        const double due = timed ? static_cast<double>(k) * plan.interval_s : now;
        if (plan.duration_s >= 0 && k > 0 && due >= plan.duration_s)
            break;
        if (timed && k > 0 && now - due > plan.interval_s) {
            const long long next = next_on_time(plan, k, now);
            if (next <= k)
                break;  // readings past any count a run ever holds (an interval of 1e-300 s): none is left
            totals.skipped += next - k;
            k = next;
            continue;
        }
        if (timed && now < due) {
            clock.wait_until(start + due, stop);
            if (stop)
                break;
        }

        reading.index = k;
        const double asked = clock.now_s();
        // Its time was before the end, but the run has reached it.
        if (plan.duration_s >= 0 && k > 0 && asked - start >= plan.duration_s) {
            skip_to_the_end(k);
            break;
        }
        reading.volts.assign(plan.channels.size(), 0.0f);
        const double taken = take(reading.volts, asked);
        if (stamped && k == 0 && !zero_s)
            start = taken;
        reading.elapsed_s = taken - start;
        // Asked for before the end, the reading waited for the card past it.
        if (plan.duration_s >= 0 && k > 0 && reading.elapsed_s >= plan.duration_s) {
            skip_to_the_end(k);
            break;
        }
        const double lateness = timed && k > 0 ? reading.elapsed_s - due : 0.0;
        // Counted once the output has it: a reading it refused is not taken.
        const Totals with_it = with_reading(totals, all_have_values(reading.volts), lateness, clock.now_s() - start);
        if (!emit(reading, with_it)) {
            totals.output_failed = true;
            break;
        }
        totals = with_it;
        ++k;
        if (enough && enough())
            break;
    }
    totals.interrupted = stop && !totals.output_failed;
    totals.seconds = clock.now_s() - start;
    return totals;
}

}  // namespace

Totals run_schedule(const Plan& plan, Clock& clock, const std::function<float(int channel)>& read_channel,
              const std::function<bool(const Reading&, const Totals&)>& emit, const std::atomic<int>& stop,
              const std::function<bool()>& enough) {
    // Each channel of the plan, in its order; the reader has the card to
    // itself, so the reading is stamped when it was asked for, just before
    // its first channel.
    const auto each_channel = [&](std::vector<float>& volts, double asked_s) {
        for (std::size_t i = 0; i < plan.channels.size(); ++i)
            volts[i] = read_channel(plan.channels[i]);
        return asked_s;
    };
    return run(plan, clock, each_channel, emit, stop, enough, false);
}

Totals run_schedule(const Plan& plan, Clock& clock, const ReadStamped& read_reading,
              const std::function<bool(const Reading&, const Totals&)>& emit, const std::atomic<int>& stop,
              const std::function<bool()>& enough, std::optional<double> zero_s) {
    const auto stamped = [&](std::vector<float>& volts, double) { return read_reading(volts); };
    return run(plan, clock, stamped, emit, stop, enough, true, zero_s);
}

}  // namespace morvante::schedule
