// The panel's live readings: one thread reads both channels through the
// card's converter at the panel's rate (--panel-rate), on the schedule
// adcread keeps, into a ring of the last `keep_s` seconds. It reads only
// while at least one page streams; with none, the card is left to the SCPI
// clients and the metrics.
//
// Each page's stream follows the ring at its own pace, by the index of the
// next reading it wants. The card never waits for a page: a stream that has
// not taken its readings before the ring's turn overwrote them has fallen
// out of the ring, and is told so (and dropped) on its next take.
//
// Memory: the ring is allocated once, 16 bytes a reading: 60 s at 100
// readings a second is 96 kB; at 10,000 a second, 9.6 MB.
#pragma once

#include "common/schedule.h"
#include "common/threads.h"
#include "converter.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace morvante::adcserve {

struct FeedReading {
    double t_s = 0;    // when the card began it: seconds since the feed was made, on the converter's clock
    float volts[2];    // channel 0 and 1; NaN: no value
};

class Feed {
public:
    // `card` may be null (tests push readings with add()); `stop` is the
    // server's stop.
    Feed(Converter* card, const std::atomic<int>* stop, double rate_hz, double keep_s = 60);
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Starts the reading thread; false where the system gives none.
    bool start();

    double rate_hz() const { return rate_hz_; }
    double keep_s() const { return keep_s_; }
    int count() const { return count_; }
    std::size_t capacity() const { return ring_.size(); }
    // The system's time (ms since 1970) at the feed's time zero.
    double epoch_ms() const { return epoch_ms_; }

    // A page begins to stream: the index of the next reading to come. The
    // thread reads while any stream has joined and not left.
    long long join();
    void leave();

    enum class Take { readings, fell_behind };
    // The readings from index `next` on, at most `most` of them, appended to
    // `out`; `next` moves past them. fell_behind, with nothing taken, where
    // the ring no longer holds reading `next`.
    Take take(long long& next, std::size_t most, std::vector<FeedReading>& out);

    // A reading, as the thread adds each one (tests add their own).
    void add(const FeedReading& reading);


    // Whether the thread is reading the card now.
    bool reading() const { return reading_.load(); }
    long long streams();
    // Whether the thread has ended, after the server's stop: only then may a
    // started feed be destroyed.
    bool ended() const { return ended_.load(); }

    // Conversions a panel reading averages at `rate_hz`: as many as keep
    // the panel's share of the card's time to a quarter (two channels, 25 us
    // a conversion), from 1 to 10.
    static int count_for(double rate_hz);

private:
    static void thread_main(void* self);
    void run();

    Converter* card_;
    const std::atomic<int>* stop_;
    schedule::SteadyClock steady_;
    schedule::Clock& clock_;  // the converter's, which it stamps readings on; without one, the steady clock
    const double rate_hz_, keep_s_;
    const int count_;
    const double started_s_;  // clock_ at the feed's time zero
    double epoch_ms_ = 0;
    host::Mutex lock_;
    host::Wake wake_;               // a stream joined, or the server stops
    std::vector<FeedReading> ring_; // reading i at ring_[i % size], under the lock
    long long next_ = 0;            // the index the next reading gets, under the lock
    long long streams_ = 0;         // under the lock
    std::atomic<int> halt_{1};      // ends the run under way: no stream left
    std::atomic<bool> reading_{false};
    std::atomic<bool> ended_{false};
};

}  // namespace morvante::adcserve
