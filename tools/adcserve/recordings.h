// adcserve's recordings: adcread's own runs, made in adcserve's process
// through its one converter, into one folder, started, stopped, listed,
// downloaded and deleted over HTTP.
//
// The routes (every refusal is {"error": "..."} with a plain reason):
//   GET    /api/recordings        {"folder": "...", "recordings": [{"name": "run-20261213-204512.csv",
//                                  "started": "2026-12-13T20:45:12Z", "readings": 123, "bytes": 4567,
//                                  "running": true}, ...]}, newest first; "readings": null where
//                                  not known without reading the whole file (listing.h)
//   POST   /api/recordings        (token) body: application/json
//                                  {"arguments": ["--rate", "100", "--duration", "60", "--format", "csv"]}
//                                  -> 201 {"name": "run-20261213-204512.csv"}; 400 {"error": adcread's own
//                                  message}; 409 where one is running (the card is one: one at a time)
//   POST   /api/recordings/stop   (token) -> 200 {"name": ...} once it has ended; 202 {"name": ...,
//                                  "ending": true} where its reading under way outlasts the wait
//                                  (a card that does not answer); 409 none running
//   DELETE /api/recordings/NAME   (token) -> 204; 404 unknown; 409 running
//   GET    /recordings/NAME       the file, as an attachment named NAME
// Where the folder cannot be made, the recordings are off: each of these
// answers 503 with why (the panel still shows the readings).
//
// The start's body is the small JSON object above, read strictly: one
// member "arguments", a list of at most `most_arguments` strings of at most
// `longest_argument` bytes each, in UTF-8, with JSON's escapes; no control
// character in an argument, C0 (NUL included), DEL or C1 (U+0080..U+009F:
// U+009B is the CSI a terminal that shows the log takes as the start of an
// escape). Anything else is refused (400).
// The arguments are adcread's options, checked by adcread's own code, but
// for those that make no sense on the server (server_refusal), and parts
// no smaller than a server makes (shortest_served_part_s,
// smallest_served_part_bytes). The server adds the file (in the folder,
// named from the start time), the bench (its own --config) and the card
// (its own), before the client's arguments, so that none of them is read as
// the value of a client's option, and no refusal of a client's arguments
// quotes them.
#pragma once

#include "converter.h"
#include "folder.h"
#include "http.h"
#include "listing.h"

#include "card_library/load.h"
#include "common/threads.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvante::recording {
struct Caller;
}

namespace morvante::adcserve {

constexpr std::size_t most_arguments = 64;
constexpr std::size_t longest_argument = 1024;
// A recording's name: at most this many bytes (and see good_name).
constexpr std::size_t longest_name = 128;
// The files a listing shows at most: the newest by their time of change.
constexpr std::size_t most_listed = 1000;
// The smallest parts a recording on the server is split into: about a
// minute's at the most. adcread takes a part every millisecond or every
// kilobyte, which on the server filled the folder with thousands of files a
// second (5,487 in 10 s at 1 ms), past the most_listed a listing shows, so
// past what the panel can download or delete. A part a minute is 1,440 a
// day. By size: a CSV row of both channels is about 60 bytes, and a real
// card, at 25 us a conversion, records at most about 1 to 2 MB a second, so
// 100 MB is a part every minute or two at its fastest (the simulated card,
// converting at once, records 3.5 MB a second: a part every 30 s), and one
// every 4.6 hours at 100 readings a second.
constexpr double shortest_served_part_s = 60;
constexpr long long smallest_served_part_bytes = 100000000;

// Whether `name` may name a recording: 1 to longest_name bytes of
// [A-Za-z0-9._-], not beginning with '.' nor ending with it (Windows drops a
// final dot), not a Windows device (CON, NUL, COM1.csv, ...), ending .csv or
// .jsonl. No '/', '\', '%', NUL or '..' can pass.
bool good_name(std::string_view name);

// The start's body read into its arguments; false with why.
bool read_arguments(std::string_view body, std::vector<std::string>& arguments, std::string& why);

// Why an argument list is refused on the server before adcread reads it
// (an output, a library, the simulated card, sharing, a bench, --append,
// --overwrite, calibrate, --help, --version, --check); "" where none is.
std::string server_refusal(const std::vector<std::string>& arguments);

// The folder the recordings go into where --recordings names none:
// $STATE_DIRECTORY where systemd sets it, else $XDG_STATE_HOME/adcserve/recordings,
// else ~/.local/state/adcserve/recordings; on Windows
// %LOCALAPPDATA%\adcserve\recordings. "" where none of these is set.
std::string default_folder();

class Recordings {
public:
    struct Setup {
        std::string folder;                            // "" none
        std::string config;                            // the server's --config ("" the variable, or none)
        const card_library::CardLibrary* loaded = nullptr;  // the card's library: its path and whether simulated
        Converter* card = nullptr;                     // every conversion goes through it
    };
    // Makes the folder where it is missing; where it cannot, the recordings
    // are off (enabled() false, off_why() says why).
    explicit Recordings(Setup setup);
    // Stops a running recording and waits for its end.
    ~Recordings();
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;

    bool enabled() const { return off_why_.empty(); }
    const std::string& off_why() const { return off_why_; }
    const std::string& folder() const { return setup_.folder; }

    void list(const http::Request& request, http::Reply& reply);
    void start(const http::Request& request, http::Reply& reply);
    void stop(const http::Request& request, http::Reply& reply);
    void remove(const http::Request& request, http::Reply& reply);
    void download(const http::Request& request, http::Reply& reply);

    // How long a stop request waits for the run's end before it answers 202
    // (it still ends after its current reading); 10 s, shorter in the tests.
    void stop_waits(double seconds) { stop_wait_s_ = seconds; }

    // `chosen` is called with each new run's file name as it is chosen,
    // before the file is made (under the recordings' lock: it must not call
    // them): the tests put something under the name there, as another
    // program may between the server's read of the folder and its making
    // of the file. None in the server.
    void when_chosen(std::function<void(const std::string& name)> chosen) { chosen_ = std::move(chosen); }

    // The server stops: a running recording is ended after its reading,
    // `stopped_by` said in its summary. True once none runs, within `seconds`.
    bool finish(const std::string& stopped_by, double seconds);

    // The server stops, and its card with it: a running recording ends with
    // its summary within about `seconds`, whatever the card does. First
    // after its reading (finish). Where that reading still waits in the
    // converter's queue behind another client's (a SCPI client's 2 x 1000
    // conversions on a card that does not answer take 200 s), the converter
    // is stopped, which answers every waiting reading at once without a
    // value, and the run ends after it (a run that is writing its last lines
    // to a slow disk is given 5 s more). Where its own reading is the one the
    // card holds up, the run is ended at once: its summary, of the readings
    // before that one, is written beside it (stopped_by says so), and the
    // log says which recording could not end whole, and why. True where it
    // ended whole (or none ran). The converter is stopped where it was
    // needed, and only then.
    bool end_with_the_server(const std::string& stopped_by, double seconds);

private:
    struct Run;
    // The run's options read and its thread started, under the lock: 0, or
    // the status to refuse with and why.
    int begin_run(const std::vector<std::string>& arguments, std::string& name, std::string& why);
    // Under the lock: the state of a run that begins, named `name` (`stem`
    // and its extension), its arguments as the log says them.
    void begun(const std::string& stem, const std::string& name, const std::string& arguments, Run* run);
    static void run_main(void* self);
    // What the running recording's run is given: the converter's readings
    // and clock, the stop, and where its messages, files and rows go.
    recording::Caller caller();
    // After the run: why it could not begin where something took its name,
    // its last file's count kept, the log's line; then the recordings may go.
    void after_run(int status);
    bool ended_within(double seconds);
    // Ends the running recording at once (its reading under way is left),
    // its summary written by the run beside that reading; waits up to
    // `seconds` for it. Says in the log which recording and why.
    void end_at_once(const std::string& stopped_by, double seconds);
    // What a run that could not write its first lines made in the folder
    // (its files, named from `stem`), removed.
    void remove_unbegun(const std::string& stem);
    // Whether `name` is a file of the running recording (it, or a part of it).
    bool of_the_running(const std::string& name);

    Setup setup_;
    std::string off_why_;
    host::Mutex lock_;
    host::Wake changed_;            // the run opened a file, or ended
    // Under lock_:
    bool running_ = false;
    bool starting_ = false;         // a start waits for its run's first lines
    std::string stem_;              // the running recording's name without its extension
    std::string current_;           // the file it writes now
    std::string first_;             // the first file it opened: the output, or its first part
    long long rows_ = 0;            // the rows it has written into current_
    std::string closing_;           // the part before current_ while its count is being kept
    long long closing_rows_ = 0;    // its rows
    bool opened_ = false;           // it has opened its first file
    bool ended_at_once_ = false;    // its summary is written, its reading under way left (end_at_once)
    bool taken_ = false;            // it could not begin: something was put under its file's name
    std::string said_;              // its messages, "; " between them
    std::string arguments_;         // its arguments, as the log says them
    std::string stopped_by_;
    Run* run_ = nullptr;
    std::atomic<int> stop_{0};
    // Readings of the running recording under way or waiting in the
    // converter: where its stop finds one held there, the card holds it up,
    // not the disk.
    std::atomic<int> readings_waited_{0};
    double stop_wait_s_ = 10;
    std::function<void(const std::string& name)> chosen_;
    // What the listing shows of each file but the running one: its own lock,
    // under which no file is read or written.
    listing::Counts counts_;
};

// The routes above, on `server`.
void add_recording_routes(http::Server& server, Recordings& recordings);

}  // namespace morvante::adcserve
