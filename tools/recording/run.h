// A recording run: the output file, the schedule, the terminal, and Ctrl-C.
#pragma once

#include "bench_file/bench.h"
#include "bench_file/trigger.h"
#include "card_library/load.h"
#include "common/schedule.h"
#include "recording/formats.h"
#include "recording/parts.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvante::recording {

// What a run is asked for: adcread builds it from its command line, adcserve
// from a request.
struct Plan {
    schedule::Plan schedule;            // count, interval, channels, how many readings or how long
    Format format = Format::table;
    std::string output;                 // "" or "-": standard output
    bool overwrite = false;             // replaces what `output` holds
    bool append = false;                // goes on with the recording in `output`
    SplitRule split;                    // none by default
    bool markers = false;               // a marker column, the markers taken as they come
    double sync_every_s = -1.0;         // seconds between syncs to the disk; < 0: left to the system
    std::string locale;                 // the spreadsheet form's separators; "": the system's
    std::string program_version;        // the header's "adcread X.Y.Z"
    bool share = false;                 // the real card not held for the run
    bench::Bench bench;                 // names, units, scales
    std::optional<bench::TriggerSpec> trigger;
    long long pre_trigger = 0;          // readings kept from before each trigger
    double trigger_timeout_s = -1.0;    // < 0: waits for the trigger for ever
    long long trigger_count = 1;        // captures in the run
    std::string note;                   // cleaned to one line; "": none
};

// The recording's header for a run of `plan` through `loaded`, started at
// `start`: its program, library and card, the schedule's count, interval and
// channels, the bench and the trigger. (A split run's part, and the captures'
// words, are the run's to fill in as it goes.)
Header header_of(const Plan& plan, const card_library::CardLibrary& loaded,
                 std::chrono::system_clock::time_point start);

// The line a run keeps on a terminal while it goes (adcread's progress):
// told of each reading, and cleared before anything else is written there.
class ProgressLine {
public:
    virtual ~ProgressLine() = default;
    virtual void update(const schedule::Reading& reading, double now_s) = 0;
    virtual void clear() = 0;
};

// What a program gives a run beside its plan. adcserve, which records in its
// own process, gives it in place of a terminal and signals; adcread gives its
// progress line and its refusal with the usage line, and none of the rest.
struct Caller {
    // Ends the run after its current reading once non-zero, as a first
    // Ctrl-C does; null: the run hears Ctrl-C, SIGTERM and SIGHUP itself.
    // At 2 or more it ends at once, as a second Ctrl-C ends adcread's: its
    // end and summary are written with the readings so far (within 20 ms,
    // beside a reading that a card that does not answer holds up for count x
    // 0.1 s a channel), and that reading, when it returns, goes into the
    // recording no more. record_run still returns only once it has.
    const std::atomic<int>* stop = nullptr;
    // With `stop`: what stopped the run, for its summary ("stopped by ...").
    std::function<std::string()> stopped_by;
    // With `stop`: called once a run ended at once (`stop` at 2) has its
    // summary in its file, from the thread that wrote it.
    std::function<void()> ended_at_once;
    // The run's messages (its summary, its parts, why its output failed),
    // each a line without "adcread: ", in place of stderr, and no progress
    // line; null: on stderr.
    std::function<void(const std::string&)> say;
    // Each file the run writes, once it is open and holds its first lines
    // (the output, or each part in turn), by the path it was opened by.
    std::function<void(const std::string&)> opened;
    // After each row written: the rows this run has written so far into the
    // file that `opened` last named (a new part starts again from 1). Called
    // on the reading's thread, with the run's output held: it must not wait.
    std::function<void(long long)> wrote;
    // With --markers: the markers given since it was last asked, in order,
    // asked before each row is written (it must not wait); null: the lines
    // typed on adcread's standard input.
    std::function<std::vector<std::string>()> take_markers;
    // The clock the run keeps time by; null: the system's monotonic clock.
    schedule::Clock* clock = nullptr;
    // Reads a whole reading, each of `channels` in turn, `count` conversions
    // each, back to back, into `volts` (one per channel; NaN: no value), and
    // gives the time on `clock` at which the card began it: for a card shared
    // with others, where a reading may wait for it, so that each row carries
    // the time its reading was taken. Null: each channel through the
    // library's LitTension, stamped just before the first.
    std::function<double(const std::vector<int>& channels, int count, float* volts)> read_reading;
    // Set: the run writes only files it makes itself, where nothing at all is
    // under their names (OpenFor::fresh), never into one that is there,
    // through a link, or into a pipe. Its first file found taken ends the
    // run before it begins, called with its path, and said by the caller
    // alone; a later part found taken ends the run as a write that fails
    // does. For a server, whose folder others may write into.
    // Null: adcread's own rules (an empty file there is taken; a pipe or a
    // device is written as it is).
    std::function<void(const std::string&)> taken;
    // The UTC of the run's elapsed time 0; none: now.
    std::optional<std::chrono::system_clock::time_point> start;
    // The run's progress line on a terminal; null: none.
    ProgressLine* progress = nullptr;
    // A refusal of what the plan asks (a recording that --append cannot go
    // on with, a file that holds something): says it and gives the exit
    // status; null: said as the run's other messages, exit_status::bad_argument.
    std::function<int(const std::string&)> refuse;
};

// Records as `plan` asks, through the loaded library whose probe found the
// card. Gives the exit status.
int record_run(const Plan& plan, const card_library::CardLibrary& loaded, const Caller& caller = {});

}  // namespace morvante::recording
