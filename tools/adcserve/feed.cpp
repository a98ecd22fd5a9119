#include "feed.h"

#include "common/schedule.h"

#include <chrono>
#include <cmath>

namespace morvante::adcserve {

namespace {

// The schedule's clock for the feed: the converter's, which stamps the
// readings, and waits that end soon after the run is halted (no stream left)
// or the server stops.
class FeedClock : public schedule::Clock {
public:
    FeedClock(schedule::Clock& time, const std::atomic<int>* stop) : time_(time), stop_(stop) {}
    double now_s() override { return time_.now_s(); }
    void wait_until(double t_s, const std::atomic<int>& halt) override {
        // Asleep, in steps of 50 ms at most, so that a halt is seen soon.
        // Never awake in a loop of yields, as adcread waits out its last
        // fifth of a millisecond: each reading carries the time it was taken,
        // so a sleep that ends 0.1 ms late costs the chart nothing, while a
        // loop of yields on a busy machine cost a third more of a core and
        // lost more readings (measured at 10,000 a second with the machine's
        // two cores busy: 5,800 readings a second at 63 % of a core awake,
        // 6,900 to 8,900 at 50 % asleep).
        constexpr double step_s = 0.05;
        for (double left = t_s - now_s(); left > 0 && !halt && !(stop_ && *stop_); left = t_s - now_s())
            host::sleep_s(left < step_s ? left : step_s);
    }

private:
    schedule::Clock& time_;
    const std::atomic<int>* stop_;
};

std::size_t ring_size(double rate_hz, double keep_s) {
    const double n = std::ceil(rate_hz * keep_s);
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

}  // namespace

int Feed::count_for(double rate_hz) {
    // A quarter of the card's time: 0.25 s a second over 2 x 25 us a conversion pair.
    const double fits = 0.25 / (rate_hz * 2 * 25e-6);
    return fits >= 10 ? 10 : fits < 1 ? 1 : static_cast<int>(fits);
}

Feed::Feed(Converter* card, const std::atomic<int>* stop, double rate_hz, double keep_s)
    : card_(card), stop_(stop), clock_(card ? card->clock() : steady_), rate_hz_(rate_hz), keep_s_(keep_s),
      count_(count_for(rate_hz)), started_s_(clock_.now_s()), ring_(ring_size(rate_hz, keep_s)) {
    epoch_ms_ = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool Feed::start() { return host::start_thread(thread_main, this); }

long long Feed::join() {
    host::Locked hold(lock_);
    ++streams_;
    wake_.raise();
    return next_;
}

void Feed::leave() {
    host::Locked hold(lock_);
    if (--streams_ == 0)
        halt_ = 1;
}

long long Feed::streams() {
    host::Locked hold(lock_);
    return streams_;
}

void Feed::add(const FeedReading& reading) {
    host::Locked hold(lock_);
    ring_[static_cast<std::size_t>(next_ % static_cast<long long>(ring_.size()))] = reading;
    ++next_;
}

Feed::Take Feed::take(long long& next, std::size_t most, std::vector<FeedReading>& out) {
    host::Locked hold(lock_);
    const long long size = static_cast<long long>(ring_.size());
    if (next < next_ - size)
        return Take::fell_behind;
    for (; next < next_ && most > 0; ++next, --most)
        out.push_back(ring_[static_cast<std::size_t>(next % size)]);
    return Take::readings;
}

void Feed::thread_main(void* self) { static_cast<Feed*>(self)->run(); }

void Feed::run() {
    FeedClock clock(clock_, stop_);
    schedule::Plan plan;
    plan.channels = {0, 1};
    plan.count = count_;
    plan.interval_s = 1 / rate_hz_;
    plan.readings = -1;
    const int both[2] = {0, 1};
    while (!*stop_) {
        // Asleep until a page streams.
        {
            host::Locked hold(lock_);
            halt_ = streams_ > 0 ? 0 : 1;
        }
        if (halt_) {
            wake_.wait(0.1);
            continue;
        }
        reading_ = true;
        // Both channels in one request to the converter, back to back; the
        // reading's time is when the card began them, however long the
        // request waited behind the clients'.
        FeedReading now;
        schedule::run_schedule(
            plan, clock,
            [&](std::vector<float>& volts) {
                const Taken taken = card_->read(both, 2, count_, now.volts);
                now.t_s = taken.start_s - started_s_;
                volts.assign(now.volts, now.volts + 2);
                return taken.start_s;
            },
            [&](const schedule::Reading&, const schedule::Totals&) {
                add(now);
                return true;
            },
            halt_, [&] { return stop_->load() != 0; });
        reading_ = false;
    }
    ended_ = true;
}

}  // namespace morvante::adcserve
