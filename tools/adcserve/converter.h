// The card's converter: one thread of its own makes every conversion the
// server asks of the card, one request after another, in the order they
// came. At each look at its queue it takes every request waiting, so that
// under many clients one wake-up serves many queries, and it answers each
// as soon as it is served. Two clients' conversions never interleave on the card (each channel
// has one start register and the card one status port: interleaved
// conversions spoil each other with no error anywhere), and a client that
// stops reading never holds the card up: it holds only its own connection's
// thread.
#pragma once

#include "card_library/load.h"
#include "common/facts.h"
#include "common/schedule.h"
#include "common/threads.h"

#include <atomic>
#include <cstddef>

namespace morvante::adcserve {

// When a request's conversions were made, on the converter's clock: the
// card began the first at `start_s` and ended the last at `end_s`.
struct Taken {
    double start_s = 0;
    double end_s = 0;
};

class Converter {
public:
    // `clock`: what its readings are stamped on, and what everyone who reads
    // through it keeps time by (clock()); null: the tools' monotonic clock,
    // host::now_s(). A test gives a scripted one.
    explicit Converter(const card_library::CardApi& api, schedule::Clock* clock = nullptr)
        : api_(api), clock_(clock ? *clock : steady_), started_s_(host::now_s()) {}
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Starts the converter's thread; false where the system has none to give.
    bool start();

    // Each of `n` channels in turn: its volts, the mean of `count`
    // conversions, NaN where none of them finished. The caller waits while
    // the requests before it are served; after stop(), it is given NaN at once.
    // Gives when the card made them: a reading's time is its start, which
    // comes after every request queued before it (behind two clients asking
    // 1,000 conversions a channel, 50 to 110 ms after the asking, more on a
    // busy machine). A request answered without a conversion (after stop())
    // is stamped when answered.
    Taken read(const int* channels, std::size_t n, int count, float* volts);

    // The clock its readings are stamped on.
    schedule::Clock& clock() { return clock_; }

    // Init() on the converter's thread: whether the card answers.
    bool probe();

    // ---- What the card last did, for those that must not wait for it ----------

    // What the converter has seen of the card, as at `now_s`. Times are
    // host::now_s()'s.
    struct Seen {
        bool ever = false;       // a request has been served
        bool answered = false;   // the last served: a probe found the card, or a reading had a value
        bool probed = false;     // that last was a probe (else a reading)
        double at_s = 0;         // when it ended
        double since_s = -1;     // when the request under way began; -1: none is
        double now_s = 0;
    };
    Seen seen() const;

    // The longest a request of a working card takes: both channels' 1000
    // conversions (the most adcserve takes) at 25 us, 50 ms. Where the card
    // does not answer, each conversion times out after 0.1 s instead: up to
    // 200 s for that one request.
    static constexpr double longest_request_s = 2 * facts::most_conversions_served * 25e-6;
    // A request under way longer than this says the card does not answer
    // now. 20 times longest_request_s: a busy machine can keep the
    // converter's thread off the processor for some hundreds of
    // milliseconds; and under the two seconds between a page's looks, so
    // that a card that stops answering shows so at the page's next look.
    static constexpr double answers_within_s = 1.0;

    // Whether the card answers, as `seen` tells: the last request served
    // found it, and none has been under way longer than answers_within_s.
    static bool answering(const Seen& seen);

    // Queues a probe that nobody waits for; seen() gives its answer once it
    // is served. One at a time: false, and nothing queued, where one is
    // queued or under way already, or the converter has stopped.
    bool probe_unwaited();

    // No more conversions: the one under way ends, those waiting get NaN.
    void stop();
    // Waits up to `seconds` for the thread to end after stop(); true once
    // it has (only then may the converter be destroyed).
    bool join(double seconds);

private:
    // A request's state: the requester waits for `answered`, awake at
    // first; before it sleeps it says so (`asleep`), and only then does the
    // thread raise its Wake. Whoever sets `answered` touches the request no
    // more: the requester may return, and the request go, at once.
    enum State : int { waiting, asleep, answered };
    struct Request {
        bool probe = false;
        bool unwaited = false;  // nobody waits for it: probe_unwaited()'s, a member of the converter
        const int* channels = nullptr;
        std::size_t n = 0;
        int count = 1;
        float* volts = nullptr;
        Taken taken;
        bool found = false;  // probe: Init() == 1
        std::atomic<int> state{waiting};
        host::Wake done;
        Request* next = nullptr;
    };
    // Queues `request`, waking the thread where it sleeps; false where the
    // converter has stopped.
    bool submit(Request& request);
    // Waits for its answer, awake the first `awake_s` seconds.
    void await(Request& request, double awake_s);
    // Gives the processor to any thread that is ready; false, and no
    // thread stays awake for `calm_ms` from then, where that took long.
    bool yield_briefly();
    static void answer(Request& request);
    // A request given no conversion (the converter stops): NaN, stamped now.
    void unserved(Request& request);
    void serve(Request& request);
    // Every request queued, in order, once there is one; false once stopping.
    // (It becomes the thread's batch, which it claims one request at a
    // time, so that stop() answers the batch's rest too.)
    bool take_all();
    // The batch's next request, taken off it; null once it is done.
    Request* claim();
    static void thread_main(void* self);
    // Gives `request` its answer, or, for the unwaited probe, lets another
    // be queued.
    void finish(Request& request);
    // What seen() gives: a request begins, and one ends.
    void began();
    void saw(const Request& request);

    const card_library::CardApi& api_;
    schedule::SteadyClock steady_;
    schedule::Clock& clock_;
    host::Mutex lock_;
    host::Wake work_;
    Request* first_ = nullptr;  // the queue, under the lock
    Request* last_ = nullptr;
    // What the thread took at its last look at the queue and has not begun,
    // under the lock: a request behind one that a card not answering holds
    // for minutes is answered by stop() at once, as a queued one is.
    Request* batch_ = nullptr;
    bool asleep_ = false;                // under the lock: the thread sleeps on work_, or is about to
    std::atomic<bool> stopping_{false};  // set under the lock; read by the thread between requests
    bool ended_ = false;
    // How long the thread, and a requester, stay awake for the next request
    // or the answer before they sleep: a conversion takes tens of
    // microseconds on the card, a sleep and a wake-up as much again.
    // Awake, each yields, so that a connection with a query to hand over runs
    // meanwhile. But where the machine is busy with other work, a yield gives
    // the processor away for a whole time slice (milliseconds), while a
    // thread that sleeps is run as soon as it is woken: measured with both
    // cores busy, 32 clients got about 11,000 queries a second awake and
    // 27,000 to 30,000 asleep. So a yield that takes longer than
    // `slow_yield_s` (more than the server's own threads take in turn, less
    // than a slice) sends every thread to sleep at once for `calm_ms`.
    static constexpr double handover_s = 0.0003;
    static constexpr double slow_yield_s = 0.0005;
    static constexpr unsigned calm_ms = 250;
    const double started_s_;
    std::atomic<unsigned> calm_from_ms_{0};  // when a yield last took long, in ms since started_s_
    host::Wake end_;
    // What the card last did (seen()), under its own lock: the thread takes
    // it twice a request, a state request once, neither for more than a copy.
    mutable host::Mutex seen_lock_;
    Seen seen_;
    Request unwaited_probe_;
    bool unwaited_queued_ = false;  // under lock_: unwaited_probe_ is queued or under way
};

}  // namespace morvante::adcserve
