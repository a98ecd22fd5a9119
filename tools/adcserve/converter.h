// The card's converter: one thread of its own makes every conversion the
// server asks of the card, one request after another, in the order they
// came. Two clients' conversions never interleave on the card (each channel
// has one start register and the card one status port: interleaved
// conversions spoil each other with no error anywhere), and a client that
// stops reading never holds the card up: it holds only its own connection's
// thread.
#pragma once

#include "card_library/load.h"
#include "common/threads.h"

#include <cstddef>

namespace morvante::adcserve {

class Converter {
public:
    explicit Converter(const card_library::CardApi& api) : api_(api) {}
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Starts the converter's thread; false where the system has none to give.
    bool start();

    // Each of `n` channels in turn: its volts, the mean of `count`
    // conversions, NaN where none of them finished. The caller waits while
    // the requests before it are served; after stop(), it is given NaN at once.
    void read(const int* channels, std::size_t n, int count, float* volts);

    // Init() on the converter's thread: whether the card answers.
    bool probe();

    // No more conversions: the one under way ends, those waiting get NaN.
    void stop();
    // Waits up to `seconds` for the thread to end after stop(); true once
    // it has (only then may the converter be destroyed).
    bool join(double seconds);

private:
    struct Request {
        bool probe = false;
        const int* channels = nullptr;
        std::size_t n = 0;
        int count = 1;
        float* volts = nullptr;
        bool answered = false;  // under the lock
        bool found = false;     // probe: Init() == 1
        host::Wake done;
        Request* next = nullptr;
    };
    // Queues `request`; false where the converter has stopped.
    bool submit(Request& request);
    // Waits for its answer, awake the first `awake_s` seconds.
    void await(Request& request, double awake_s);
    void serve(Request& request);
    static void thread_main(void* self);

    const card_library::CardApi& api_;
    host::Mutex lock_;
    host::Wake work_;
    Request* first_ = nullptr;
    Request* last_ = nullptr;
    bool stopping_ = false;
    bool ended_ = false;
    double served_s_ = 0;  // when the thread last served a request (its own)
    // How long the thread, and a requester, stay awake for the next request
    // or the answer before they sleep: a conversion takes tens of
    // microseconds, a sleep and a wake-up as much again.
    static constexpr double handover_s = 0.0003;
    host::Wake end_;
};

}  // namespace morvante::adcserve
