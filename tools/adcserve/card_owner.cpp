#include "card_owner.h"

#include "morvanteportio.h"

#include <cmath>
#include <limits>

namespace morvante::adcserve {

float volts_or_nan(float volts) {
    return volts == MORVANTEPORTIO_NO_READING || std::isnan(volts) ? std::numeric_limits<float>::quiet_NaN() : volts;
}

bool CardOwner::start() { return start_thread(owner_main, this); }

void CardOwner::owner_main(void* self) {
    CardOwner& owner = *static_cast<CardOwner*>(self);
    for (;;) {
        Request* request = nullptr;
        {
            Locked hold(owner.lock_);
            if (owner.stopping_) {
                owner.ended_ = true;
                owner.end_.raise();
                return;
            }
            request = owner.first_;
            if (request) {
                owner.first_ = request->next;
                if (!owner.first_)
                    owner.last_ = nullptr;
            }
        }
        if (!request) {
            // A fast acquisition asks again within a tenth of a millisecond:
            // awake that long after a request, the owner takes the next at
            // once, where a sleep and a wake-up would cost that much again.
            if (now_s() - owner.served_s_ < handover_s)
                yield_now();
            else
                owner.work_.wait(0.5);
            continue;
        }
        owner.serve(*request);
        owner.served_s_ = now_s();
    }
}

void CardOwner::serve(Request& request) {
    if (request.probe)
        request.found = api_.Init() == 1;
    else
        for (std::size_t i = 0; i < request.n; ++i)
            request.volts[i] = volts_or_nan(api_.LitTension(request.channels[i], request.count));
    // Raised under the lock: the requester, woken by its own time limit,
    // sees `answered` only once this is done with its request.
    Locked hold(lock_);
    request.answered = true;
    request.done.raise();
}

namespace {
void no_readings(float* volts, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        volts[i] = std::numeric_limits<float>::quiet_NaN();
}
}  // namespace

void CardOwner::read(const int* channels, std::size_t n, int count, float* volts) {
    Request request;
    request.channels = channels;
    request.n = n;
    request.count = count;
    request.volts = volts;
    {
        Locked hold(lock_);
        if (stopping_) {
            no_readings(volts, n);
            return;
        }
        (last_ ? last_->next : first_) = &request;
        last_ = &request;
    }
    work_.raise();
    // The same for the answer: a conversion takes tens of microseconds.
    for (const double awake_until = now_s() + handover_s;;) {
        if (now_s() < awake_until)
            yield_now();
        else
            request.done.wait(1.0);
        Locked hold(lock_);
        if (request.answered)
            return;
    }
}

bool CardOwner::probe() {
    Request request;
    request.probe = true;
    {
        Locked hold(lock_);
        if (stopping_)
            return false;
        (last_ ? last_->next : first_) = &request;
        last_ = &request;
    }
    work_.raise();
    for (;;) {
        request.done.wait(1.0);
        Locked hold(lock_);
        if (request.answered)
            return request.found;
    }
}

void CardOwner::stop() {
    Locked hold(lock_);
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

bool CardOwner::join(double seconds) {
    const double end = now_s() + seconds;
    for (;;) {
        {
            Locked hold(lock_);
            if (ended_)
                return true;
        }
        if (now_s() >= end)
            return false;
        end_.wait(0.05);
    }
}

}  // namespace morvante::adcserve
