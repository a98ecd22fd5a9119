// One connection's acquisition (INITiate ... FETCh?, DATA:REMove?): the
// tools' schedule (common/schedule.h) run on a thread of its own, each
// reading taken through the card's converter thread, kept in a bounded
// buffer that the connection takes from while the acquisition goes on.
#pragma once

#include "common/schedule.h"
#include "common/threads.h"
#include "converter.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <vector>

namespace morvante::adcserve {

struct Row {
    double elapsed_s = 0;      // when the card began it, from the INITiate
    float volts[2] = {0, 0};   // in the order of the plan's channels; NaN: no reading
};

// Readings an acquisition keeps for its client: 1,000,000 readings are 100 s
// at 10,000 a second, 16 MB. A full buffer ends the acquisition.
constexpr std::size_t most_rows = 1000000;

class Acquisition {
public:
    explicit Acquisition(Converter& card) : card_(card) {}
    ~Acquisition() { abort(); }
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    // Starts `plan` (what was held before is dropped); false where one runs,
    // or where the system gives no thread.
    bool start(const schedule::Plan& plan);
    // Stops it after the reading under way, and waits for its end.
    void abort();
    bool running();
    bool ever_started();
    bool endless();
    // Waits until it has ended, or `seconds` have passed; true if it has.
    bool wait_end(double seconds);
    // Waits until it holds `n` readings or has ended, or `seconds` have passed.
    void wait_rows(std::size_t n, double seconds);

    std::size_t points();
    // The oldest `n` readings, taken off the buffer (n <= points()).
    std::vector<Row> remove(std::size_t n);
    // Every reading held, left in the buffer.
    std::vector<Row> all();
    std::vector<int> channels();
    // Whether the buffer filled and ended it, since the last call.
    bool overflowed();
    // The schedule's count of the acquisition so far (or of the last one):
    // readings taken, skipped, late, without a value.
    schedule::Totals totals();

private:
    static void run_main(void* self);

    Converter& card_;
    host::Mutex lock_;
    host::Wake changed_;                 // a reading came, or the run ended
    std::deque<Row> rows_;
    schedule::Plan plan_;
    double zero_s_ = 0;            // the INITiate, on the converter's clock: the readings' time zero
    bool running_ = false;
    bool started_ = false;
    bool overflowed_ = false;
    schedule::Totals totals_;
    std::size_t wanted_ = 0;       // wait_rows() waits for this many; 0: nobody waits
    std::atomic<int> stop_{0};
};

}  // namespace morvante::adcserve
