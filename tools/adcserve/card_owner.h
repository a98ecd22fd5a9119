// The card has one owner: a thread of its own makes every conversion the
// server asks of it, one request after another, in the order they came. Two
// clients' conversions never interleave on the card (each channel has one
// start register and the card one status port: interleaved conversions
// spoil each other with no error anywhere), and a client that stops reading
// never holds the card up: it holds only its own connection's thread.
#pragma once

#include "card_library/load.h"
#include "system.h"

#include <cstddef>

namespace morvante::adcserve {

class CardOwner {
public:
    explicit CardOwner(const morvante::card_library::CardApi& api) : api_(api) {}
    CardOwner(const CardOwner&) = delete;
    CardOwner& operator=(const CardOwner&) = delete;

    // Starts the owner's thread; false where the system has none to give.
    bool start();

    // Each of `n` channels in turn: LitTension(channel, count), NaN where no
    // conversion of it finished. The caller waits while the requests before
    // it are served; after stop(), it is given NaN at once.
    void read(const int* channels, std::size_t n, int count, float* volts);

    // Init() on the owner's thread: whether the card answers.
    bool probe();

    // No more conversions: the one under way ends, those waiting get NaN.
    void stop();
    // Waits up to `seconds` for the owner's thread to end after stop(); true
    // once it has (only then may the owner be destroyed).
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
        Wake done;
        Request* next = nullptr;
    };
    void serve(Request& request);
    static void owner_main(void* self);

    const morvante::card_library::CardApi& api_;
    Mutex lock_;
    Wake work_;
    Request* first_ = nullptr;
    Request* last_ = nullptr;
    bool stopping_ = false;
    bool ended_ = false;
    double served_s_ = 0;  // when the owner last served a request (its own thread's)
    // How long the owner, and a requester, stay awake for the next request
    // or the answer before they sleep.
    static constexpr double handover_s = 0.0003;
    Wake end_;
};

// Volts as the server keeps them: NaN where the library said "no reading".
float volts_or_nan(float volts);

}  // namespace morvante::adcserve
