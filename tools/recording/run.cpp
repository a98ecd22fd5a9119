#include "recording/run.h"

#include "recording/captures.h"
#include "card_library/load.h"
#include "common/exit_status.h"
#include "common/facts.h"
#include "common/stop.h"
#include "common/text.h"
#include "common/threads.h"
#include "recording/files.h"
#include "recording/formats.h"
#include "recording/markers.h"
#include "recording/parts.h"
#include "recording/recorded.h"
#include "recording/sheet.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <string>
#include <vector>

namespace morvante::recording {

namespace {

using text::printed;
using wall_clock = std::chrono::system_clock;

// ---- The run, shared with the thread that watches over it ------------------------

// The run's state: its output, its totals so far, what asked it to stop.
struct Run {
    OutputFile out;
    std::string out_name;             // for messages: the file, or "standard output"
    long long whole = 0;              // bytes of the output that hold whole lines
    int write_error = 0;              // errno of the write that failed; 0: none
    std::unique_ptr<Writer> writer;
    Header header;
    ProgressLine* progress = nullptr;  // the caller's, or one that shows nothing
    bool shared_terminal = false;     // output and progress on the same terminal
    bool terminal = false;            // stderr is a terminal
    double offset_s = 0.0;            // an appended run's time in the recording's
    schedule::Totals totals;                    // so far: only readings that are in the output
    bool over = false;                // the run has written its end
    schedule::SteadyClock steady;
    schedule::Clock* clock = &steady;  // the caller's, or the steady clock
    double started_s = 0.0;
    host::StopRequests stop;          // Ctrl-C, SIGTERM, SIGHUP: the first ends the run after its reading
    // Around everything written to the output and the terminal, taken by the
    // readings and by the thread that watches over the run alike.
    host::Mutex output_lock;
    // A run written as parts (parts.h), and synced to the disk.
    std::string asked;                // -o FILE as given
    OpenFor open_for = OpenFor::create;
    SplitRule split;
    long long span = 0;               // the span of the run's time (or the local day) the current part holds
    LocalDay day;                     // --split-at: the local day of the last reading looked at
    long long part_rows = 0;          // rows in the current part
    std::string first_part;
    std::string failed_name;          // the file a write failed on, where it is not the output (a next part)
    double sync_every_s = -1.0;       // < 0: never
    double synced_s = 0.0;            // the clock when the output was last synced, or asked to be
    // A sync waits for the disk: tens of milliseconds on a busy or a spinning
    // one, more than the time between two readings of a fast run. So syncs
    // are made beside the readings, by the thread that watches over the run,
    // outside the output lock (all but --sync-every 0, which asks for one
    // after every row, before the next reading, whatever it costs).
    bool sync_asked = false;          // the output is to be synced
    std::vector<OutputFile> ended;    // parts that have ended: to sync, then close
    bool syncing = false;             // the watching thread is syncing now
    int sync_error = 0;               // errno of a sync that failed there
    // --markers: where they come from, and those that wait for a row.
    std::function<std::vector<std::string>()> take_markers;
    std::string pending_marker;
    // A triggered run: its captures, and when it began (the header's start
    // is each capture's time zero once it has one).
    std::optional<Captures> captures;
    wall_clock::time_point run_start;
    // What a program that records in its own process gives in place of the
    // terminal and the signals (run.h); adcread gives none of it.
    Caller caller;
    // The thread that watches over the run has returned and looks at the
    // run no more: only then may the run go (record_run waits for it).
    // Under the output lock.
    bool unwatched = false;
    // Raised as the run is over: the watching thread looks at once.
    host::Wake look;
    // Raised by the watching thread as it ends a sync, and as it leaves.
    host::Wake watcher_moved;
    // The spreadsheet form's sidecar beside the data file (sheet.h), written,
    // synced and closed with it; no handle in every other form.
    OutputFile meta;
    std::string meta_name;
    long long meta_whole = 0;         // bytes of the sidecar that hold whole lines
};

// How often the watching thread looks at the run while it goes: a second
// stop request ends it within this, and the syncs asked for start within it.
constexpr double look_every_s = 0.02;
// The bound of the waits for the watching thread, which has none of its own:
// it ends when it has synced what it took, however long the disk takes.
constexpr double as_long_as_it_takes_s = 1e9;

// One of the run's messages: on stderr after "adcread: ", or to the caller.
void say(Run& r, const std::string& line) {
    if (r.caller.say) {
        r.caller.say(line);
        return;
    }
    std::fprintf(stderr, "adcread: %s\n", line.c_str());
    std::fflush(stderr);
}

// A refusal of what the plan asks: the caller's, or said as the run says the rest.
int refuse(Run& r, const std::string& what) {
    if (r.caller.refuse)
        return r.caller.refuse(what);
    say(r, what);
    return exit_status::bad_argument;
}

bool write_meta(Run& r);

// The progress line of a run that keeps none.
class NoProgress : public ProgressLine {
public:
    void update(const schedule::Reading&, double) override {}
    void clear() override {}
};

// Writes whole lines, or nothing: where the system takes only part of them
// (a full disk), the file is cut back to its last whole line, so that it
// stays readable and can be gone on with (--append). False then, with the
// error kept. After the data file's text, the spreadsheet form's sidecar
// takes the writer's lines for it (write_meta).
bool write_whole(Run& r, const std::string& text) {
    if (r.write_error)
        return false;
    if (!write_all(r.out, text, r.write_error)) {
        cut_back(r.out, r.whole);
        return false;
    }
    r.whole += static_cast<long long>(text.size());
    return write_meta(r);
}

// ---- The spreadsheet form's sidecar -----------------------------------------------

bool has_sidecar(const Run& r) { return r.meta.handle != -1; }

// The sidecar's lines of the writer's last call, after its data file's text:
// whole lines, as the data file's are.
bool write_meta(Run& r) {
    const std::string text = r.writer->take_meta();
    if (text.empty() || !has_sidecar(r))
        return true;
    if (!write_all(r.meta, text, r.write_error)) {
        cut_back(r.meta, r.meta_whole);
        if (r.failed_name.empty())
            r.failed_name = r.meta_name;
        return false;
    }
    r.meta_whole += static_cast<long long>(text.size());
    return true;
}

// Opens a file the run goes on in (a part, a sidecar) as its output was
// opened: 0, or the errno of why not (EBUSY: another run writes it; EEXIST:
// it holds something already).
int open_as_run(const std::string& name, OpenFor mode, OutputFile& file) {
    int error = 0;
    switch (open_output(name, mode, file, error)) {
    case Opened::ok: return 0;
    case Opened::held_by_another: return EBUSY;
    case Opened::holds_something:
    case Opened::taken: return EEXIST;
    case Opened::failed: break;
    }
    return error;
}

// Opens the sidecar of the data file `data` as the data file was opened
// (created, or replaced), and tells the writer the data file's name. Where
// it cannot be opened, the data file, just opened and empty, goes too: a
// data file without its sidecar is no recording; one that holds something
// (held for --overwrite, not yet cut back) stays as it was. False, with the
// error kept.
bool open_sidecar(Run& r, const std::string& data, OutputFile& data_file) {
    r.writer->into(file_name_of(data));
    const std::string name = sidecar_name(data);
    OutputFile meta;
    if (const int error = open_as_run(name, r.open_for, meta)) {
        r.write_error = error;
        r.failed_name = name;
        int ignored = 0;
        const bool empty = data_file.size == 0;
        close_output(data_file, ignored);
        if (empty)
            std::remove(data.c_str());
        return false;
    }
    r.meta = meta;
    r.meta_name = name;
    r.meta_whole = 0;
    return true;
}

// The sidecar's refusal, said as the data file's would be.
int sidecar_failed(Run& r) {
    if (r.write_error == EEXIST)
        return refuse(r, r.failed_name + " holds something already: --overwrite replaces it");
    say(r, "cannot write " + r.failed_name + ": " +
               (r.write_error == EBUSY ? std::string("another run is writing it") : std::strerror(r.write_error)));
    return exit_status::failed;
}

// Puts what was written on the disk (files.h: sync_output), where the run
// syncs at all; false with the error kept where the disk refused.
bool sync_now(Run& r) {
    if (r.sync_every_s < 0 || r.write_error)
        return r.write_error == 0;
    if (!sync_output(r.out, r.write_error) || (has_sidecar(r) && !sync_output(r.meta, r.write_error)))
        return false;
    r.synced_s = r.clock->now_s();
    return true;
}

bool sync_due(Run& r) {
    return r.sync_every_s >= 0 && r.out.regular && r.clock->now_s() - r.synced_s >= r.sync_every_s;
}

// The local day of the moment `elapsed_s` into the run (--split-at), kept
// while the readings stay in it: a day is looked up once, not per reading.
const LocalDay& day_of(Run& r, double elapsed_s) {
    const long long us = moment_us(r.header.start, elapsed_s);
    if (!r.day.holds(us))
        r.day = local_day(r.split.day_minute, us);
    return r.day;
}

// Which span of a time split, or which local day, the moment `elapsed_s`
// into the run is in.
long long span_at(Run& r, double elapsed_s) {
    return r.split.by_day() ? day_of(r, elapsed_s).index : span_of(r.split, elapsed_s);
}

// The name of the part that follows the current one, for a reading taken
// `elapsed_s` into the run.
std::string next_part_name(Run& r, double elapsed_s) {
    return r.split.by_day() ? dated_part_name(r.asked, day_of(r, elapsed_s).date)
                            : part_name(r.asked, r.header.start, r.header.part + 1);
}

// Whether the reading of `text`, taken `elapsed_s` into the run, begins a new part.
bool begins_part(Run& r, double elapsed_s, const std::string& text) {
    if (!r.split.splits() || r.part_rows == 0)
        return false;
    if (r.split.seconds > 0 || r.split.by_day())
        return span_at(r, elapsed_s) > r.span;
    // Room is kept for the line that names the next part.
    const std::string next = r.writer->continued(r.header, file_name_of(part_name(r.asked, r.header.start,
                                                                                   r.header.part + 1)));
    r.writer->take_meta();  // measured only: the line is written where the part ends
    return r.whole + static_cast<long long>(text.size() + next.size()) > r.split.bytes;
}

// Opens the part `name` that follows the current one and, in the
// spreadsheet form, its sidecar: both held, or neither (false, with the
// error kept). As the first part (begin_output): a part that --overwrite
// replaces in the spreadsheet form is held, and cut back only once its
// sidecar is held too, so that a sidecar that cannot be written leaves it
// as it was.
bool open_next_part(Run& r, const std::string& name, OutputFile& next, OutputFile& next_meta) {
    const bool replacing = has_sidecar(r) && r.open_for == OpenFor::overwrite;
    if (const int error = open_as_run(name, replacing ? OpenFor::hold : r.open_for, next)) {
        r.write_error = error;
        r.failed_name = name;
        return false;
    }
    if (has_sidecar(r)) {
        const OutputFile meta = r.meta;
        const std::string meta_name = r.meta_name;
        const long long meta_whole = r.meta_whole;
        if (!open_sidecar(r, name, next))
            return false;
        next_meta = r.meta;  // the current part's sidecar takes its last line first
        r.meta = meta;
        r.meta_name = meta_name;
        r.meta_whole = meta_whole;
    }
    if (next.size > 0) {  // held: replaced now
        cut_back(next, 0);
        next.size = 0;
    }
    return true;
}

// Ends the current part, naming the next and on the disk, and goes on in the
// next. The next is opened first: where it cannot be, the run ends in the
// current one, which then holds the summary. False, with the error kept.
bool next_part(Run& r, double elapsed_s) {
    const long long number = r.header.part + 1;
    const std::string name = next_part_name(r, elapsed_s);
    OutputFile next, next_meta;
    if (!open_next_part(r, name, next, next_meta))
        return false;
    int error = 0;  // of a close: the run ends on the error it has already
    if (!write_whole(r, r.writer->continued(r.header, file_name_of(name))) || (r.sync_every_s == 0 && !sync_now(r))) {
        close_output(next, error);
        std::remove(name.c_str());  // empty: the part before it ends the run
        if (has_sidecar(r)) {
            close_output(next_meta, error);
            std::remove(sidecar_name(name).c_str());
        }
        return false;
    }
    if (r.sync_every_s > 0) {
        r.ended.push_back(r.out);  // on the disk, then closed, beside the readings
        if (has_sidecar(r))
            r.ended.push_back(r.meta);
    } else {
        close_output(r.out, error);
        if (has_sidecar(r))
            close_output(r.meta, error);
    }
    if (has_sidecar(r)) {
        r.meta = next_meta;
        r.meta_name = sidecar_name(name);
        r.meta_whole = 0;
    }
    r.out = next;
    r.out_name = name;
    r.whole = 0;
    r.part_rows = 0;
    r.span = span_at(r, elapsed_s);
    r.header.part = number;
    if (r.sync_every_s >= 0)
        sync_folder(folder_of(name));
    if (!write_whole(r, r.writer->begin(r.header)))
        return false;
    if (r.caller.opened)
        r.caller.opened(name);
    return true;
}

// Writes a reading's row, in a new part where it begins one, and syncs where
// a sync is due. False where it is not in the output: the output failed.
bool write_reading(Run& r, double elapsed_s, const std::string& text) {
    if (r.sync_error) {
        r.write_error = r.sync_error;
        return false;
    }
    if (begins_part(r, elapsed_s, text) && !next_part(r, elapsed_s))
        return false;
    if (!write_whole(r, text))
        return false;
    if (sync_due(r)) {
        if (r.sync_every_s > 0) {
            r.sync_asked = true;
            r.synced_s = r.clock->now_s();
        } else if (!sync_now(r)) {
            // Not on the disk: out of the file too, so that the file holds
            // what the summary counts.
            r.whole -= static_cast<long long>(text.size());
            cut_back(r.out, r.whole);
            return false;
        }
    }
    ++r.part_rows;
    if (r.caller.wrote)
        r.caller.wrote(r.part_rows);
    return true;
}

// Syncs and closes the parts that have ended since the watching thread last
// looked. Under the output lock, with that thread syncing nothing.
void close_ended(Run& r) {
    for (OutputFile& part : r.ended) {
        int error = 0;
        sync_output(part, error);
        close_output(part, error);
    }
    r.ended.clear();
}

// The markers given since the last look (--markers), added to those that
// wait for a row. Only what is queued is taken: the reading never waits.
void gather_markers(Run& r) {
    if (!r.take_markers)
        return;
    const std::string more = marker_text(r.take_markers());
    if (more.empty())
        return;
    r.pending_marker += (r.pending_marker.empty() ? "" : " | ") + more;
}

// Under the output lock: the end of the output and the summary line.
void finish(Run& r, schedule::Totals totals) {
    r.over = true;
    r.look.raise();
    if (totals.interrupted)
        totals.stopped_by = !r.caller.stop        ? std::string(host::stop_name(r.stop.first.load()))
                            : r.caller.stopped_by ? r.caller.stopped_by()
                                                  : std::string();
    r.progress->clear();
    write_whole(r, r.writer->end(r.header, totals));  // where it does not fit, the file ends with the last reading
    sync_now(r);
    if (!r.syncing)  // else once the watching thread has done (record_run): a part it syncs may be among them
        close_ended(r);
    say(r, summary_text(totals, r.header));
    gather_markers(r);
    if (!r.pending_marker.empty())
        say(r, "markers given after the last row are not in the recording: " + r.pending_marker);
    if (r.header.part > 1)
        say(r, printed("the run is in %lld parts, %s to %s", r.header.part, r.first_part.c_str(), r.out_name.c_str()));
}

void sync_beside(Run& r, OutputFile current, OutputFile current_meta, bool sync_current,
                 std::vector<OutputFile>& ended);

// Runs beside the readings. A reading can be held up inside the library for
// count x 0.1 s per channel (a card that stopped answering): the second stop
// request ends the run from here, at once, and a first reading that takes
// long is said to be under way.
void watch(void* run) {
    Run& r = *static_cast<Run*>(run);
    bool noted = false;
    for (;;) {
        r.look.wait(look_every_s);
        r.output_lock.lock();
        if (r.over) {
            r.unwatched = true;  // the last look at the run: it may go once the lock is let go
            r.watcher_moved.raise();
            r.output_lock.unlock();
            return;
        }
        if ((r.caller.stop ? r.caller.stop->load() : r.stop.count.load()) >= 2) {
            schedule::Totals totals = r.totals;
            totals.interrupted = true;
            totals.seconds = r.clock->now_s() - r.started_s;
            finish(r, totals);
            if (!r.caller.stop)
                host::exit_now(host::stop_status(r.stop.first.load()));
            // A program that records in its own process goes on: the
            // reading under way finds the run over when it returns
            // (take_reading), and the next look here lets the run go.
            r.output_lock.unlock();
            if (r.caller.ended_at_once)
                r.caller.ended_at_once();
            continue;
        }
        if (!noted && r.terminal && r.totals.taken == 0 &&
            r.clock->now_s() - r.started_s > 1.0) {
            r.progress->clear();
            say(r, "the first reading is under way (a conversion the card does not finish takes 0.1 s)");
            noted = true;
        }
        // The syncs asked for, taken out to be made outside the lock.
        const OutputFile current = r.out;
        const OutputFile current_meta = r.meta;
        const bool sync_current = r.sync_asked;
        std::vector<OutputFile> ended;
        ended.swap(r.ended);
        r.sync_asked = false;
        r.syncing = sync_current || !ended.empty();
        r.output_lock.unlock();
        if (sync_current || !ended.empty())
            sync_beside(r, current, current_meta, sync_current, ended);
    }
}

// On the watching thread: syncs the output, and the parts that have ended,
// which it then closes. The first error ends the run at its next reading.
void sync_beside(Run& r, OutputFile current, OutputFile current_meta, bool sync_current,
                 std::vector<OutputFile>& ended) {
    int error = 0, ignored = 0;
    for (OutputFile& part : ended) {
        sync_output(part, error);
        close_output(part, ignored);
    }
    if (sync_current)
        sync_output(current, error);
    if (sync_current && current_meta.handle != -1)
        sync_output(current_meta, error);
    r.output_lock.lock();
    r.syncing = false;
    if (error && !r.sync_error)
        r.sync_error = error;
    r.watcher_moved.raise();
    r.output_lock.unlock();
}

// Returns once the watching thread syncs nothing: the output may be closed.
// A sync takes what the disk takes; nothing else holds this up.
void wait_for_syncs(Run& r) {
    host::wait_until(r.output_lock, r.watcher_moved, host::Deadline(as_long_as_it_takes_s),
                     [&r] { return !r.syncing; });
}

int failed_output(Run& r, const std::string& name, int error) {
    say(r, "cannot write " + name + ": " + std::strerror(error));
    return exit_status::failed;
}

// Whether the readings go to standard output.
bool to_standard_output(const Plan& p) { return p.output.empty() || p.output == "-"; }

// Goes on with the recording in the output, which is this run's now (--append):
// the rows follow its own, their times from its time 0. Nothing to exit with
// where it can.
std::optional<int> go_on_with_recording(Run& r, const Plan& p, const schedule::Plan& plan) {
    auto give_up = [&](const std::string& why) {
        int ignored = 0;
        close_output(r.out, ignored);
        return refuse(r, why);
    };
    if (p.format == Format::table)
        return give_up("--append adds to a recording in CSV or JSON lines, not to a table");
    Recorded recorded;
    std::string why;
    if (!read_recording(p.output, p.format, plan, r.header, recorded, why))
        return give_up("cannot add to " + p.output + ": " + why);
    r.offset_s = std::chrono::duration<double>(r.header.start - recorded.start).count();
    if (r.offset_s < recorded.last_elapsed_s)
        return give_up("cannot add to " + p.output + ": its last reading is later than now");
    r.header.start = recorded.start;
    return std::nullopt;
}

// Opens the output the options name, for this run alone. Nothing to exit
// with when it is open; `appending` says whether the run goes on with the
// recording in it.
std::optional<int> open_the_output(Run& r, const Plan& p, const schedule::Plan& plan, bool& appending) {
    appending = false;
    if (to_standard_output(p)) {
        r.out_name = "standard output";
        r.out = standard_output();
        r.whole = r.out.size;
        return std::nullopt;
    }
    const OpenFor mode = p.overwrite ? OpenFor::overwrite
                         : p.append  ? OpenFor::append
                         : r.caller.taken ? OpenFor::fresh
                                          : OpenFor::create;
    r.asked = p.output;
    r.open_for = mode;
    r.split = p.split;
    if (p.split.splits())
        r.header.part = 1;
    r.out_name = !p.split.splits() ? p.output
                 : p.split.by_day()  ? dated_part_name(p.output, day_of(r, 0).date)
                                     : part_name(p.output, r.header.start, 1);
    if (p.split.by_day())
        r.span = r.day.index;
    r.first_part = r.out_name;
    // The spreadsheet form replaces its data file only once its sidecar is
    // held too (begin_output): a sidecar that cannot be written leaves the
    // recording that --overwrite would have replaced as it was.
    const OpenFor data_mode = p.format == Format::spreadsheet && mode == OpenFor::overwrite ? OpenFor::hold : mode;
    int error = 0;
    switch (open_output(r.out_name, data_mode, r.out, error)) {
    case Opened::ok: break;
    case Opened::held_by_another:
        say(r, "cannot write " + r.out_name + ": another run is writing it (a recording has one writer); wait for "
                                              "it to end, or record into another file");
        return exit_status::failed;
    case Opened::holds_something:
        // --append goes on with one plain CSV or JSON lines file: neither the
        // spreadsheet form nor a run in parts takes it.
        return refuse(r, r.out_name + " holds something already: --overwrite replaces it" +
                             (p.format == Format::spreadsheet || p.split.splits() ? "" : ", --append adds to it"));
    case Opened::taken:
        r.caller.taken(r.out_name);  // which says why, in its own words
        return exit_status::failed;
    case Opened::failed: return failed_output(r, r.out_name, error);
    }
    r.whole = r.out.size;
    if (r.sync_every_s >= 0 && r.out.regular && mode != OpenFor::append)
        sync_folder(folder_of(r.out_name));  // a new file's name, on the disk with its first rows
    if (p.split.by_day())
        say(r, printed("the run goes into parts, a new one %s: %s, then one named by each day's date",
                       split_words(p.split).c_str(), r.out_name.c_str()));
    else if (p.split.splits())
        say(r, printed("the run goes into parts, a new one %s: %s, then -%06d and on", split_words(p.split).c_str(),
                       r.out_name.c_str(), 2));
    if (mode != OpenFor::append || r.out.size == 0)
        return std::nullopt;
    appending = true;
    return go_on_with_recording(r, p, plan);
}

// Opens the output and writes the recording's first lines, where the run
// does not go on with a recording. Nothing to exit with where it could.
std::optional<int> begin_output(Run& r, const Plan& p, const schedule::Plan& plan) {
    bool appending = false;
    if (const std::optional<int> status = open_the_output(r, p, plan, appending))
        return status;
    if (p.format == Format::spreadsheet && !open_sidecar(r, r.out_name, r.out))
        return sidecar_failed(r);
    if (p.format == Format::spreadsheet && r.out.size > 0) {  // held (OpenFor::hold): replaced now
        cut_back(r.out, 0);
        r.out.size = 0;
        r.whole = 0;
    }
    if (has_sidecar(r) && r.sync_every_s >= 0)
        sync_folder(folder_of(r.meta_name));
    if (!appending && !write_whole(r, r.writer->begin(r.header))) {
        close_output(r.out, r.write_error);
        if (has_sidecar(r))
            close_output(r.meta, r.write_error);
        return failed_output(r, r.failed_name.empty() ? r.out_name : r.failed_name, r.write_error);
    }
    return std::nullopt;
}

// The plan a triggered run keeps to: readings until it has its captures
// (each capture's length is the Captures' to count).
schedule::Plan watching_plan(schedule::Plan plan) {
    plan.readings = -1;
    plan.duration_s = -1.0;
    return plan;
}

CaptureAsk capture_ask(const Plan& p, const schedule::Plan& plan) {
    CaptureAsk ask;
    ask.pre_trigger = p.pre_trigger;
    ask.readings = plan.readings;
    ask.duration_s = plan.duration_s;
    ask.count = p.trigger_count;
    ask.timeout_s = p.trigger_timeout_s;
    return ask;
}

// Writes `row` with the markers that wait, which it then carries: in its
// cell, and in the summary's list (up to facts::most_markers_listed, then
// counted only). False where the output failed; the markers wait on then.
bool write_row(Run& r, schedule::Reading row) {
    row.marker = r.pending_marker;
    if (!write_reading(r, row.elapsed_s, r.writer->reading(r.header, row)))
        return false;
    if (!row.marker.empty()) {
        if (r.header.marked.size() < static_cast<std::size_t>(facts::most_markers_listed))
            r.header.marked.push_back({row.elapsed_s, row.marker});
        else
            ++r.header.markers_not_listed;
        r.pending_marker.clear();
    }
    return true;
}

// Writes what a reading adds to the recording: its row, or in a triggered
// run what the captures make of it. False where the output failed.
bool write_taken(Run& r, const schedule::Reading& reading) {
    gather_markers(r);
    if (!r.captures) {
        schedule::Reading shifted = reading;
        shifted.elapsed_s += r.offset_s;
        return write_row(r, std::move(shifted));
    }
    bool written = true;
    const Captures::Out out = r.captures->take(reading, r.run_start);
    if (out.capture) {
        r.header.start = out.capture->zero;  // the rows' times count from it
        written = write_whole(r, r.writer->capture(r.header, *out.capture));
    }
    for (std::size_t i = 0; written && i < out.size(); ++i)
        written = write_row(r, out.row(i));
    r.header.captures = r.captures->summary();
    return written;
}

// Each reading the schedule takes, under the output lock: into the output,
// the totals and the progress line.
bool take_reading(Run& r, const schedule::Reading& reading, const schedule::Totals& with_it) {
    r.output_lock.lock();
    if (r.over) {  // ended at once while it was taken (watch): its summary is the file's last line
        r.output_lock.unlock();
        return false;
    }
    if (r.shared_terminal)
        r.progress->clear();
    const bool written = write_taken(r, reading);
    if (written)
        r.totals = with_it;
    r.progress->update(reading, reading.elapsed_s);
    r.output_lock.unlock();
    return written;
}

// Ends the run: the summary, the output on the disk and closed. Gives the
// exit status.
int end_run(Run& r, const schedule::Totals& totals) {
    r.output_lock.lock();
    const bool ended_at_once = r.over;  // by the caller's stop at 2 (watch), its summary written
    if (!ended_at_once)
        finish(r, totals);
    r.output_lock.unlock();
    wait_for_syncs(r);
    close_ended(r);
    int error = 0;
    bool closed = close_output(r.out, error);
    if (has_sidecar(r))
        closed = close_output(r.meta, error) && closed;
    if (ended_at_once)  // `totals` hold the reading that came too late, refused
        return r.write_error || !closed ? exit_status::failed : host::stop_status(r.stop.first.load());
    if (!r.write_error && r.sync_error)
        r.write_error = r.sync_error;
    if (totals.output_failed || r.write_error) {
        if (!r.failed_name.empty())
            say(r, printed("cannot write %s: %s; the run ends in %s, with its last whole line, the %lld reading%s "
                           "counted above", r.failed_name.c_str(), std::strerror(r.write_error), r.out_name.c_str(),
                           totals.taken, totals.taken == 1 ? "" : "s"));
        else
            say(r, printed("cannot write %s: %s; it ends with its last whole line, the %lld reading%s counted above",
                           r.out_name.c_str(), std::strerror(r.write_error), totals.taken,
                           totals.taken == 1 ? "" : "s"));
        return exit_status::failed;
    }
    if (!closed)
        return failed_output(r, r.out_name, error);
    return totals.interrupted ? host::stop_status(r.stop.first.load()) : exit_status::done;
}

// The writer of the form the options ask for; the spreadsheet form's with
// the separators of --locale where it is given.
std::unique_ptr<Writer> writer_for(const Plan& p) {
    if (p.format == Format::spreadsheet && !p.locale.empty())
        return make_sheet_writer(separators_of(p.locale));
    return make_writer(p.format);
}

// The readings of the schedule, each into the output as it is taken: whole
// readings through the caller's read_reading, stamped by the card, where it
// gives one; else each channel through the library.
schedule::Totals take_readings(Run& r, const schedule::Plan& plan, const card_library::CardLibrary& loaded,
                               const std::atomic<int>& stop, double zero_s) {
    const auto take = [&r](const schedule::Reading& reading, const schedule::Totals& with_it) {
        return take_reading(r, reading, with_it);
    };
    const auto enough = [&r] { return r.captures && r.captures->done(); };
    if (r.caller.read_reading) {
        const auto read = [&](std::vector<float>& volts) {
            return r.caller.read_reading(plan.channels, plan.count, volts.data());
        };
        return schedule::run_schedule(plan, *r.clock, read, take, stop, enough, zero_s);
    }
    const auto read = [&](int channel) { return card_library::read_volts(loaded.api, channel, plan.count); };
    return schedule::run_schedule(plan, *r.clock, read, take, stop, enough);
}

}  // namespace

Header header_of(const Plan& p, const card_library::CardLibrary& loaded,
                 std::chrono::system_clock::time_point start) {
    const schedule::Plan& plan = p.schedule;
    Header header;
    header.program_version = p.program_version;
    header.library_path = loaded.path;
    header.simulated = loaded.simulated;
    header.shared = p.share && !loaded.simulated;
    header.count = plan.count;
    header.interval_s = plan.interval_s;
    header.channels = plan.channels;
    header.start = start;
    header.bench = p.bench;
    header.trigger = p.trigger;
    header.pre_trigger = p.pre_trigger;
    header.trigger_timeout_s = p.trigger_timeout_s;
    header.markers = p.markers;
    header.note = p.note;
    return header;
}

int record_run(const Plan& p, const card_library::CardLibrary& loaded, const Caller& caller) {
    const schedule::Plan& asked = p.schedule;
    const schedule::Plan plan = p.trigger ? watching_plan(asked) : asked;
    // Its own for each run: a program that records in its own process runs
    // one after another.
    const std::unique_ptr<Run> run = std::make_unique<Run>();
    Run& r = *run;
    r.caller = caller;
    if (caller.clock)
        r.clock = caller.clock;
    // The run's time zero on its clock, read beside the UTC its file says it
    // started at: a reading that waits for a card shared with others is
    // written at that UTC plus the time from here to when the card began it.
    const double zero_s = r.clock->now_s();
    r.header = header_of(p, loaded, caller.start ? *caller.start : wall_clock::now());
    if (p.markers && caller.take_markers)
        r.take_markers = caller.take_markers;
    else if (p.markers) {
        MarkerQueue& typed = standard_input_markers();  // read from now on, while the run starts
        r.take_markers = [&typed] { return typed.take(); };
    }
    r.run_start = r.header.start;
    if (p.trigger) {
        r.captures.emplace(r.header, capture_ask(p, asked));
        r.header.captures = r.captures->summary();
    }
    r.writer = writer_for(p);
    r.sync_every_s = p.sync_every_s;
    if (const std::optional<int> status = begin_output(r, p, plan))
        return *status;
    if (r.caller.opened)
        r.caller.opened(r.out_name);

    r.terminal = !r.caller.say && is_terminal(stderr);  // a caller that takes the messages has no terminal
    r.shared_terminal = to_standard_output(p) && is_terminal(stdout) && r.terminal;
    NoProgress none;
    r.progress = caller.progress ? caller.progress : &none;

    if (!r.caller.stop)
        host::on_stop(r.stop, "adcread");
    const std::atomic<int>& stop = r.caller.stop ? *r.caller.stop : r.stop.count;
    r.started_s = r.clock->now_s();
    r.synced_s = r.started_s;
    const bool watched = host::start_thread(watch, &r);
    const int status = end_run(r, take_readings(r, plan, loaded, stop, zero_s));
    if (watched)  // it sees the run over at once (finish raised its look), or within a sync under way
        host::wait_until(r.output_lock, r.watcher_moved, host::Deadline(as_long_as_it_takes_s),
                         [&r] { return r.unwatched; });
    return status;
}

}  // namespace morvante::recording
