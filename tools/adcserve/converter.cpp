#include "converter.h"

#include <cmath>
#include <limits>

namespace morvante::adcserve {

bool Converter::start() { return host::start_thread(thread_main, this); }

namespace {
void no_readings(float* volts, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        volts[i] = std::numeric_limits<float>::quiet_NaN();
}
}  // namespace

void Converter::unserved(Request& request) {
    if (request.probe)
        return;
    no_readings(request.volts, request.n);
    request.taken.start_s = request.taken.end_s = clock_.now_s();
}

bool Converter::yield_briefly() {
    // Milliseconds since the start, modulo 2^32: the difference of two is
    // right across a wrap.
    const auto ms = [this](double s) { return static_cast<unsigned>(static_cast<unsigned long long>((s - started_s_) * 1e3)); };
    const double before = host::now_s();
    if (ms(before) - calm_from_ms_.load(std::memory_order_relaxed) < calm_ms)
        return false;
    host::yield_now();
    const double after = host::now_s();
    if (after - before <= slow_yield_s)
        return true;
    calm_from_ms_.store(ms(after), std::memory_order_relaxed);
    return false;
}

bool Converter::take_all() {
    // Under many clients the next request comes within microseconds, and
    // with one client that asks again at once within tens: awake that long
    // after the last, the thread takes it at once, where a sleep and a
    // wake-up would cost as much again.
    const double awake_until = host::now_s() + handover_s;
    for (bool awake = true;;) {
        bool sleep = false;
        {
            host::Locked hold(lock_);
            if (stopping_) {
                ended_ = true;
                end_.raise();
                return false;
            }
            if (first_) {
                batch_ = first_;
                first_ = last_ = nullptr;
                return true;
            }
            if (!awake || host::now_s() >= awake_until)
                sleep = asleep_ = true;  // a submit() from now on raises work_
        }
        if (sleep) {
            work_.wait(0.5);
            host::Locked hold(lock_);
            asleep_ = false;
        } else {
            awake = yield_briefly();
        }
    }
}

Converter::Request* Converter::claim() {
    host::Locked hold(lock_);
    Request* request = batch_;
    if (request)
        batch_ = request->next;  // read now: once answered, the request may be gone
    return request;
}

void Converter::thread_main(void* self) {
    Converter& c = *static_cast<Converter*>(self);
    while (c.take_all())
        while (Request* request = c.claim()) {
            if (c.stopping_) {  // stop() came between its claim and now: no conversion more
                c.unserved(*request);
            } else {
                c.began();
                c.serve(*request);
                c.saw(*request);
            }
            c.finish(*request);
        }
}

void Converter::finish(Request& request) {
    if (!request.unwaited)
        return answer(request);
    host::Locked hold(lock_);
    unwaited_queued_ = false;
}

void Converter::began() {
    const double now = host::now_s();
    host::Locked hold(seen_lock_);
    seen_.since_s = now;
}

void Converter::saw(const Request& request) {
    bool answered = request.probe && request.found;
    for (std::size_t i = 0; !request.probe && i < request.n; ++i)
        answered = answered || std::isfinite(request.volts[i]);
    const double now = host::now_s();
    host::Locked hold(seen_lock_);
    seen_.since_s = -1;
    if (!request.probe && request.n == 0)
        return;  // no conversion: nothing seen of the card
    seen_.ever = true;
    seen_.answered = answered;
    seen_.probed = request.probe;
    seen_.at_s = now;
}

Converter::Seen Converter::seen() const {
    Seen seen;
    {
        host::Locked hold(seen_lock_);
        seen = seen_;
    }
    seen.now_s = host::now_s();
    return seen;
}

bool Converter::answering(const Seen& seen) {
    if (seen.since_s >= 0 && seen.now_s - seen.since_s > answers_within_s)
        return false;
    return seen.ever && seen.answered;
}

bool Converter::probe_unwaited() {
    {
        host::Locked hold(lock_);
        if (stopping_ || unwaited_queued_)
            return false;
        unwaited_queued_ = true;
    }
    // Only this caller touches it until the thread has served it.
    Request& request = unwaited_probe_;
    request.probe = true;
    request.unwaited = true;
    request.found = false;
    request.next = nullptr;
    request.state.store(waiting, std::memory_order_relaxed);
    if (submit(request))
        return true;
    host::Locked hold(lock_);
    unwaited_queued_ = false;
    return false;
}

void Converter::serve(Request& request) {
    if (request.probe) {
        request.found = api_.Init() == 1;
        return;
    }
    // Read right before the first conversion begins and right after the
    // last ends: the reading's time is when the card took it, however long
    // it waited in the queue.
    request.taken.start_s = clock_.now_s();
    for (std::size_t i = 0; i < request.n; ++i)
        request.volts[i] = card_library::read_volts(api_, request.channels[i], request.count);
    request.taken.end_s = clock_.now_s();
}

void Converter::answer(Request& request) {
    int expected = waiting;
    if (request.state.compare_exchange_strong(expected, answered, std::memory_order_acq_rel))
        return;  // it was awake and sees the answer: nothing more to touch
    // Asleep: woken first and told after, so that it waits out the moment
    // between the two awake and never leaves while its Wake is being raised.
    request.done.raise();
    request.state.store(answered, std::memory_order_release);
}

bool Converter::submit(Request& request) {
    bool wake = false;
    {
        host::Locked hold(lock_);
        if (stopping_)
            return false;
        (last_ ? last_->next : first_) = &request;
        last_ = &request;
        wake = asleep_;
    }
    // Only where the thread sleeps: awake, it takes this request at its
    // next look at the queue, with any others there.
    if (wake)
        work_.raise();
    return true;
}

void Converter::await(Request& request, double awake_s) {
    for (const double awake_until = host::now_s() + awake_s; host::now_s() < awake_until;) {
        if (request.state.load(std::memory_order_acquire) == answered)
            return;
        if (!yield_briefly())
            break;
    }
    int expected = waiting;
    if (!request.state.compare_exchange_strong(expected, asleep, std::memory_order_acq_rel))
        return;  // answered meanwhile
    while (!request.done.wait(1.0)) {
    }
    // Raised: `answered` follows at once.
    while (request.state.load(std::memory_order_acquire) != answered)
        host::yield_now();
}

Taken Converter::read(const int* channels, std::size_t n, int count, float* volts) {
    Request request;
    request.channels = channels;
    request.n = n;
    request.count = count;
    request.volts = volts;
    if (!submit(request))
        unserved(request);
    else
        await(request, handover_s);
    return request.taken;
}

bool Converter::probe() {
    Request request;
    request.probe = true;
    if (!submit(request))
        return false;
    await(request, 0);
    return request.found;
}

void Converter::stop() {
    host::Locked hold(lock_);
    stopping_ = true;
    // The queue, and the rest of the thread's batch: everything not begun.
    for (Request* list : {batch_, first_})
        for (Request* r = list; r;) {
            Request* next = r->next;
            unserved(*r);
            if (r->unwaited)
                unwaited_queued_ = false;  // (finish() would take the lock held here)
            else
                answer(*r);
            r = next;
        }
    batch_ = first_ = last_ = nullptr;
    work_.raise();
}

bool Converter::join(double seconds) {
    return host::wait_until(lock_, end_, host::Deadline(seconds), [this] { return ended_; });
}

}  // namespace morvante::adcserve
