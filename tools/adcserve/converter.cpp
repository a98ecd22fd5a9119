#include "converter.h"

#include <cmath>
#include <limits>

namespace morvante::adcserve {

bool Converter::start() { return host::start_thread(thread_main, this); }

void Converter::thread_main(void* self) {
    Converter& c = *static_cast<Converter*>(self);
    for (;;) {
        Request* request = nullptr;
        {
            host::Locked hold(c.lock_);
            if (c.stopping_) {
                c.ended_ = true;
                c.end_.raise();
                return;
            }
            request = c.first_;
            if (request) {
                c.first_ = request->next;
                if (!c.first_)
                    c.last_ = nullptr;
            }
        }
        if (!request) {
            // A fast acquisition asks again within a tenth of a millisecond:
            // awake that long after a request, the thread takes the next at
            // once, where a sleep and a wake-up would cost that much again.
            if (host::now_s() - c.served_s_ < handover_s)
                host::yield_now();
            else
                c.work_.wait(0.5);
            continue;
        }
        c.serve(*request);
        c.served_s_ = host::now_s();
    }
}

void Converter::serve(Request& request) {
    if (request.probe)
        request.found = api_.Init() == 1;
    else
        for (std::size_t i = 0; i < request.n; ++i)
            request.volts[i] = card_library::read_volts(api_, request.channels[i], request.count);
    // Raised under the lock: the requester, woken by its own time limit,
    // sees `answered` only once this is done with its request.
    host::Locked hold(lock_);
    request.answered = true;
    request.done.raise();
}

namespace {
void no_readings(float* volts, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        volts[i] = std::numeric_limits<float>::quiet_NaN();
}
}  // namespace

bool Converter::submit(Request& request) {
    {
        host::Locked hold(lock_);
        if (stopping_)
            return false;
        (last_ ? last_->next : first_) = &request;
        last_ = &request;
    }
    work_.raise();
    return true;
}

void Converter::await(Request& request, double awake_s) {
    for (const double awake_until = host::now_s() + awake_s;;) {
        if (host::now_s() < awake_until)
            host::yield_now();
        else
            request.done.wait(1.0);
        host::Locked hold(lock_);
        if (request.answered)
            return;
    }
}

void Converter::read(const int* channels, std::size_t n, int count, float* volts) {
    Request request;
    request.channels = channels;
    request.n = n;
    request.count = count;
    request.volts = volts;
    if (!submit(request))
        return no_readings(volts, n);
    await(request, handover_s);  // the same for the answer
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
    for (Request* r = first_; r; r = r->next) {
        if (!r->probe)
            no_readings(r->volts, r->n);
        r->answered = true;
        r->done.raise();
    }
    first_ = last_ = nullptr;
    work_.raise();
}

bool Converter::join(double seconds) {
    return host::wait_until(lock_, end_, host::Deadline(seconds), [this] { return ended_; });
}

}  // namespace morvante::adcserve
