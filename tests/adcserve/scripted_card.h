// A made-up card on a scripted clock, for the times of readings that wait
// for the card behind another client's: what the converter, the acquisition,
// the panel's feed and a recording stamp a reading with must be the time at
// which the card began it, exactly.
//
// Time moves only when the card converts (`conversion_s` a conversion, as
// LitTension(channel, count) makes `count`), when a schedule waits for a
// reading's time, and by `held_s` when another client's long reading (a
// conversion of `held_count`, held at a gate until opened) ends. The card
// logs the scripted time at which each LitTension began.
#pragma once

#include "common/schedule.h"
#include "converter.h"

#include "morvanteportio.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvante::test {

class ScriptedTime : public schedule::Clock {
public:
    double now_s() override {
        std::function<void()> then;
        double t;
        {
            std::lock_guard<std::mutex> hold(m_);
            t = t_;
            if (after_wait_ && std::this_thread::get_id() == waiter_)
                then.swap(after_wait_);
        }
        if (then)
            then();  // once the waiter has read the time: it cannot see what this does to it
        return t;
    }
    void wait_until(double target, const std::atomic<int>& stop) override {
        std::function<void()> first;
        {
            std::lock_guard<std::mutex> hold(m_);
            first.swap(on_wait_);
        }
        if (first)
            first();
        std::lock_guard<std::mutex> hold(m_);
        if (!stop && target > t_)
            t_ = target;
    }
    void advance(double seconds) {
        std::lock_guard<std::mutex> hold(m_);
        t_ += seconds;
    }
    // At the next wait of a schedule: `on_wait` before the time moves to
    // the reading's, then `after_wait` at the waiting thread's next look at
    // the clock, once it has read the time.
    void at_next_wait(std::function<void()> on_wait, std::function<void()> after_wait) {
        std::function<void()> armed = [this, after = std::move(after_wait)]() mutable {
            std::lock_guard<std::mutex> hold(m_);
            waiter_ = std::this_thread::get_id();
            after_wait_ = std::move(after);
        };
        std::lock_guard<std::mutex> hold(m_);
        on_wait_ = [first = std::move(on_wait), armed = std::move(armed)]() mutable {
            first();
            armed();
        };
    }

private:
    std::mutex m_;
    double t_ = 1000.0;  // any origin
    std::function<void()> on_wait_, after_wait_;
    std::thread::id waiter_;
};

struct ScriptedCard {
    static constexpr int held_count = 999;  // another client's long reading
    static constexpr double conversion_s = 25e-6;
    static constexpr double held_s = 0.05;

    struct Began {
        int channel, count;
        double at_s;
    };
    ScriptedTime time;
    std::mutex m;
    std::condition_variable changed;
    std::vector<Began> log;
    bool gate_open = true;

    void reset() {
        std::lock_guard<std::mutex> hold(m);
        log.clear();
        gate_open = true;
    }
    void shut() {
        std::lock_guard<std::mutex> hold(m);
        gate_open = false;
    }
    void open() {
        std::lock_guard<std::mutex> hold(m);
        gate_open = true;
        changed.notify_all();
    }
    // Waits (10 s at most) until another client's long reading has begun
    // at or after the log's entry `from`.
    bool held_from(std::size_t from) {
        std::unique_lock<std::mutex> hold(m);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] {
            for (std::size_t i = from; i < log.size(); ++i)
                if (log[i].count == held_count)
                    return true;
            return false;
        });
    }
    std::vector<Began> began() {
        std::lock_guard<std::mutex> hold(m);
        return log;
    }
};

inline ScriptedCard scripted_card;

inline float MORVANTEPORTIO_CALL scripted_convert(int channel, int count) {
    ScriptedCard& c = scripted_card;
    const double at = c.time.now_s();
    {
        std::unique_lock<std::mutex> hold(c.m);
        c.log.push_back({channel, count, at});
        c.changed.notify_all();
        if (count == ScriptedCard::held_count)
            c.changed.wait_for(hold, std::chrono::seconds(10), [&] { return c.gate_open; });
    }
    c.time.advance(count == ScriptedCard::held_count ? ScriptedCard::held_s : ScriptedCard::conversion_s * count);
    return channel == 0 ? 1.25f : -2.5f;
}
inline int MORVANTEPORTIO_CALL scripted_init() { return 1; }
inline float MORVANTEPORTIO_CALL scripted_readad(int channel) { return scripted_convert(channel, 1); }
inline unsigned char MORVANTEPORTIO_CALL scripted_in_port(int) { return 0; }
inline void MORVANTEPORTIO_CALL scripted_out_port(int, int) {}

inline const card_library::CardApi scripted_api{scripted_init,    scripted_init,    scripted_readad,
                                                scripted_convert, scripted_in_port, scripted_out_port};

// Another client's long reading on `card`'s converter, begun and held at the
// gate on a thread of its own; join() once the gate is open.
inline std::thread hold_the_card(adcserve::Converter& converter) {
    scripted_card.shut();
    const std::size_t before = scripted_card.began().size();
    std::thread other([&converter] {
        const int channel = 1;
        float volts = 0;
        converter.read(&channel, 1, ScriptedCard::held_count, &volts);
    });
    scripted_card.held_from(before);
    return other;
}

}  // namespace morvante::test
