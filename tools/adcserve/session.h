// One client's instrument: its parser, error queue, status bytes, settings
// and acquisition. What the clients share is the card (through its owner
// thread) and the bench file; everything else is each connection's own.
#pragma once

#include "acquisition.h"
#include "bench_file/bench.h"
#include "card_owner.h"
#include "scpi.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvante::adcserve {

// What every connection sees alike.
struct Shared {
    CardOwner* card = nullptr;
    bench::Bench bench;
    bool simulated = false;
    const char* version = "";
    std::atomic<int>* stop = nullptr;  // the server is stopping: no more waiting
};

// The error queue's depth: past it, its last entry becomes -350.
constexpr std::size_t error_queue_depth = 20;

// Conversions per reading a client may ask for: one reading of both channels
// then holds the card for at most 2 x 1000 x 25 us, or, where the card has
// stopped answering, 2 x 1000 x 0.1 s; the other clients wait that long.
constexpr int most_conversions = 1000;

// SCPI's not-a-number: a reading without a value.
constexpr const char* not_a_number = "9.91E+37";

class Session {
public:
    explicit Session(const Shared& shared);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Carries out one program message (a line, without its terminator) and
    // appends its answer, terminated by '\n', to `out` where it held a query.
    void execute(std::string_view line, std::string& out);

    // Queues an error: `why` goes after the standard text, past a ';'.
    void queue_error(int number, const std::string& why = "");

    std::size_t errors_queued() const { return errors_.size(); }

    // Asked while a query waits for an acquisition (FETCh?, READ?, *OPC?,
    // DATA:REMove? WAIT): true when its client has gone, so that the
    // connection ends instead of waiting out the acquisition for no one.
    void when_gone(std::function<bool()> gone) { gone_ = std::move(gone); }

private:
    enum class Format { ascii, real32, real64 };
    struct Error {
        int number;
        std::string why;
    };

    void run(const scpi::Command& c, std::string& answer);
    void reset();
    // The readings of `rows` as the format asks, each channel as its scale
    // state asks; a reading without a value queues -230 once.
    std::string readings(const std::vector<Row>& rows, const std::vector<int>& channels);
    bool wait_for_end();
    bool given_up();  // the server stops, or the client has gone
    void note_overflow();

    // Parameter checks: false, with the error queued, where a parameter is wrong.
    bool no_parameters(const scpi::Command& c);
    bool channels_of(const scpi::Command& c, std::size_t at, std::vector<int>& channels);
    bool whole(const scpi::Command& c, long long low, long long high, long long def, long long& value,
               const char* infinite_word = nullptr);
    bool seconds(const scpi::Command& c, double low, double high, double def, double& value);

    const Shared& shared_;
    std::deque<Error> errors_;
    int esr_ = 0;  // event status register
    int ese_ = 0;  // its enable mask
    int sre_ = 0;  // service request enable
    // Settings, as *RST leaves them.
    std::vector<int> channels_{0, 1};
    int count_ = 10;                  // conversions per reading
    bool timer_ = false;              // TRIGger:SOURce TIMer, else IMMediate
    double timer_s_ = 1.0;
    long long samples_ = 1;           // -1: INFinity
    Format format_ = Format::ascii;
    bool swapped_ = false;            // FORMat:BORDer SWAPped: least significant byte first
    bool scaled_[2] = {false, false}; // CALCulate:SCALe per channel
    bool timestamps_ = false;         // FORMat:ELEMents READing,TSTamp: each reading's time before it
    double duration_s_ = -1;          // SAMPle:DURation; < 0: INFinity
    std::unique_ptr<Acquisition> acquisition_;
    bool answered_ = false;
    std::function<bool()> gone_;  // the query under way answered, if only with no readings
};

}  // namespace morvante::adcserve
