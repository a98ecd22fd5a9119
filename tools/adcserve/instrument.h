// One client's instrument: its error queue, status bytes, settings and
// acquisition, and the commands (commands.cpp) that act on them. What the
// clients share is the card (through its converter thread) and the bench
// file; everything else is each connection's own.
#pragma once

#include "acquisition.h"
#include "bench_file/bench.h"
#include "converter.h"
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
    Converter* card = nullptr;
    bench::Bench bench;
    bool simulated = false;
    const char* version = "";
    const std::atomic<int>* stop = nullptr;  // non-zero: the server is stopping, no more waiting
};

// The error queue's depth: past it, its last entry becomes -350.
constexpr std::size_t error_queue_depth = 20;

// Answers waiting for a client beyond this: its next lines wait, unread,
// until it takes some (so a client that never reads holds at most this and
// one line's answers), and an idle time-out with none taken closes it. One
// line's answers stop at it too: once they pass it, the rest of the line is
// not carried out (-225), so that no line (a hundred FETCh? of a million
// readings, 26 MB each) holds more than this and one answer.
constexpr std::size_t most_unsent = 1 << 20;

enum class Format { ascii, real32, real64 };

// A connection's settings, as *RST leaves them: these initial values are the
// defaults, which *RST restores and DEFault names.
struct Settings {
    std::vector<int> channels{0, 1};  // CONFigure, MEASure
    int count = 10;                   // conversions per reading
    bool timer = false;               // TRIGger:SOURce TIMer, else IMMediate
    double timer_s = 1.0;             // TRIGger:TIMer
    long long samples = 1;            // SAMPle:COUNt; -1: INFinity
    double duration_s = -1;           // SAMPle:DURation; -1: INFinity
    Format format = Format::ascii;
    bool swapped = false;             // FORMat:BORDer SWAPped: least significant byte first
    bool timestamps = false;          // FORMat:ELEMents READing,TSTamp: each reading's time before it
    bool scaled[2] = {false, false};  // CALCulate:SCALe per channel
};

class Instrument {
public:
    explicit Instrument(const Shared& shared);
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    // Carries out one program message (a line, without its terminator) and
    // appends its answer, terminated by '\n', to `out` where it held a query.
    // Once the line's answers pass most_unsent, the rest of it is not
    // carried out, and -225 says so.
    void execute(std::string_view line, std::string& out);

    // Queues an error: `why` goes after the standard text, past a ';'.
    void queue_error(int number, const std::string& why = "");

    std::size_t errors_queued() const { return errors_.size(); }

    // Asked while a query waits for an acquisition (FETCh?, READ?, *OPC?,
    // DATA:REMove? WAIT): true when its client has gone, so that the
    // connection ends instead of waiting out the acquisition for no one.
    void when_gone(std::function<bool()> gone) { gone_ = std::move(gone); }

    // The command table, for the grammar (and the fuzz target).
    static std::span<const scpi::Command> commands();

private:
    friend struct Commands;  // commands.cpp: the table's handlers
    struct Error {
        int number;
        std::string why;
    };

    // A check of a handler failed: the error is queued and the line ends
    // there, as a command the grammar refused would end it.
    void refuse(int number, const std::string& why);
    // A setting of the acquisition, refused (-221) while one runs.
    bool settled(const scpi::Call& call);
    // The readings of `rows` as the format asks, each channel as its scale
    // state asks; a reading without a value queues -230 once.
    std::string readings(const std::vector<Row>& rows, const std::vector<int>& channels);
    bool wait_for_end();
    bool given_up();  // the server stops, or the client has gone
    void note_overflow();
    int status_byte() const;

    const Shared& shared_;
    std::deque<Error> errors_;
    int esr_ = 0;  // event status register
    int ese_ = 0;  // its enable mask
    int sre_ = 0;  // service request enable
    Settings settings_;
    std::unique_ptr<Acquisition> acquisition_;
    bool line_ended_ = false;     // a handler refused its call: the rest of the line is not carried out
    bool answered_ = false;       // the query under way answered, if only with no readings
    std::function<bool()> gone_;  // whether the client has gone (when_gone)
};

}  // namespace morvante::adcserve
