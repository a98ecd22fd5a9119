// A run's clock for tests that take every reading at once: the run's wait
// for the next reading returns at its due time, with no time spent, so that
// a day of readings is a few milliseconds and every time is exact. Read by
// the run and by its watching thread.
#pragma once

#include "common/schedule.h"

#include <atomic>

namespace morvante::test {

class JumpingClock : public schedule::Clock {
public:
    double now_s() override { return t_.load(); }
    void wait_until(double t_s, const std::atomic<int>&) override {
        if (t_s > t_.load())
            t_.store(t_s);
    }

private:
    std::atomic<double> t_{1000.0};
};

}  // namespace morvante::test
