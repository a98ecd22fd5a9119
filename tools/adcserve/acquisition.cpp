#include "acquisition.h"

namespace morvante::adcserve {

bool Acquisition::start(const schedule::Plan& plan) {
    {
        host::Locked hold(lock_);
        if (running_)
            return false;
        rows_.clear();
        totals_ = schedule::Totals{};
        plan_ = plan;
        zero_s_ = card_.clock().now_s();
        running_ = started_ = true;
        overflowed_ = false;
        stop_ = 0;
    }
    if (host::start_thread(run_main, this))
        return true;
    host::Locked hold(lock_);
    running_ = false;
    return false;
}

void Acquisition::run_main(void* self) {
    Acquisition& a = *static_cast<Acquisition*>(self);
    const schedule::Plan plan = a.plan_;  // set before the thread began; not changed while it runs
    // A reading's channels in one request to the converter: one handover to
    // the converter's thread a reading rather than one a channel (at 10,000
    // readings a second a handover is a good part of the interval), the
    // conversions back to back, in the plan's order. The reading's time is
    // when the card began them, on the converter's clock, which the schedule
    // keeps time by too. Time zero is the INITiate: a client that knows when
    // it sent that knows when the card took each reading, the first too,
    // however long it waited behind other clients' readings.
    const schedule::Totals totals = schedule::run_schedule(
        plan, a.card_.clock(),
        [&](std::vector<float>& volts) {
            return a.card_.read(plan.channels.data(), plan.channels.size(), plan.count, volts.data()).start_s;
        },
        [&](const schedule::Reading& reading, const schedule::Totals& with_it) {
            Row row;
            row.elapsed_s = reading.elapsed_s;
            for (std::size_t i = 0; i < reading.volts.size() && i < 2; ++i)
                row.volts[i] = reading.volts[i];
            host::Locked hold(a.lock_);
            if (a.rows_.size() >= most_rows) {
                a.overflowed_ = true;
                return false;
            }
            a.rows_.push_back(row);
            a.totals_ = with_it;
            // Woken only when what it waits for is there: at 10,000 readings
            // a second, a wake-up per reading would cost the schedule its times.
            if (a.wanted_ && a.rows_.size() >= a.wanted_)
                a.changed_.raise();
            return true;
        },
        a.stop_, {}, a.zero_s_);
    // The last the thread does with `a`: once running_ is false, the
    // connection may destroy it.
    host::Locked hold(a.lock_);
    a.totals_ = totals;
    a.running_ = false;
    a.changed_.raise();
}

void Acquisition::abort() {
    stop_ = 1;
    while (!wait_end(1.0)) {
    }
}

bool Acquisition::running() {
    host::Locked hold(lock_);
    return running_;
}

bool Acquisition::ever_started() {
    host::Locked hold(lock_);
    return started_;
}

bool Acquisition::endless() {
    host::Locked hold(lock_);
    return plan_.readings < 0 && plan_.duration_s < 0;
}

bool Acquisition::wait_end(double seconds) {
    return host::wait_until(lock_, changed_, host::Deadline(seconds), [this] { return !running_; });
}

void Acquisition::wait_rows(std::size_t n, double seconds) {
    // Asks the thread to wake it at the n-th reading; done, it asks no more.
    host::wait_until(lock_, changed_, host::Deadline(seconds), [&] {
        const bool there = !running_ || rows_.size() >= n;
        wanted_ = there ? 0 : n;
        return there;
    });
    host::Locked hold(lock_);
    wanted_ = 0;
}

std::size_t Acquisition::points() {
    host::Locked hold(lock_);
    return rows_.size();
}

std::vector<Row> Acquisition::remove(std::size_t n) {
    host::Locked hold(lock_);
    if (n > rows_.size())
        n = rows_.size();
    std::vector<Row> taken(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(n));
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(n));
    return taken;
}

std::vector<Row> Acquisition::all() {
    host::Locked hold(lock_);
    return std::vector<Row>(rows_.begin(), rows_.end());
}

std::vector<int> Acquisition::channels() {
    host::Locked hold(lock_);
    return plan_.channels;
}

schedule::Totals Acquisition::totals() {
    host::Locked hold(lock_);
    return totals_;
}

bool Acquisition::overflowed() {
    host::Locked hold(lock_);
    const bool was = overflowed_;
    overflowed_ = false;
    return was;
}

}  // namespace morvante::adcserve
