#include "run.h"

#include "captures.h"
#include "formats.h"
#include "host.h"
#include "parts.h"
#include "progress.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace morvante::adcread {

namespace {

using wall_clock = std::chrono::system_clock;

// ---- The run, shared with the thread that watches over it ------------------------

struct Session {
    OutputFile out;
    std::string out_name;             // for messages: the file, or "standard output"
    long long whole = 0;              // bytes of the output that hold whole lines
    int write_error = 0;              // errno of the write that failed; 0: none
    std::unique_ptr<Writer> writer;
    Header header;
    Progress* progress = nullptr;
    bool shared_terminal = false;     // output and progress on the same terminal
    bool terminal = false;            // stderr is a terminal
    double offset_s = 0.0;            // an appended run's time in the recording's
    schedule::Totals totals;                    // so far: only readings that are in the output
    bool over = false;                // the run has written its end
    schedule::SteadyClock clock;
    double started_s = 0.0;
    std::atomic<int> stop_requests{0};
    std::atomic<Stop> first_stop{Stop::none};
    // A run written as parts (parts.h), and synced to the disk.
    std::string asked;                // -o FILE as given
    OpenFor open_for = OpenFor::create;
    SplitRule split;
    long long span = 0;               // the span of the run's time the current part holds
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
} session;

// Writes whole lines, or nothing: where the system takes only part of them
// (a full disk), the file is cut back to its last whole line, so that it
// stays readable and can be gone on with (--append). False then, with the
// error kept.
bool write_whole(const std::string& text) {
    Session& s = session;
    if (s.write_error)
        return false;
    if (!write_all(s.out, text, s.write_error)) {
        cut_back(s.out, s.whole);
        return false;
    }
    s.whole += static_cast<long long>(text.size());
    return true;
}

// Puts what was written on the disk (host.h: sync_output), where the run
// syncs at all; false with the error kept where the disk refused.
bool sync_now() {
    Session& s = session;
    if (s.sync_every_s < 0 || s.write_error)
        return s.write_error == 0;
    if (!sync_output(s.out, s.write_error))
        return false;
    s.synced_s = s.clock.now_s();
    return true;
}

bool sync_due() {
    Session& s = session;
    return s.sync_every_s >= 0 && s.out.regular && s.clock.now_s() - s.synced_s >= s.sync_every_s;
}

// Whether the reading of `text`, taken `elapsed_s` into the run, begins a new part.
bool begins_part(double elapsed_s, const std::string& text) {
    const Session& s = session;
    if (!s.split.splits() || s.part_rows == 0)
        return false;
    if (s.split.seconds > 0)
        return span_of(s.split, elapsed_s) > s.span;
    // Room is kept for the line that names the next part.
    const std::string next = s.writer->continued(s.header, file_name_of(part_name(s.asked, s.header.start,
                                                                                   s.header.part + 1)));
    return s.whole + static_cast<long long>(text.size() + next.size()) > s.split.bytes;
}

// Ends the current part, naming the next and on the disk, and goes on in the
// next. The next is opened first: where it cannot be, the run ends in the
// current one, which then holds the summary. False, with the error kept.
bool next_part(double elapsed_s) {
    Session& s = session;
    const long long number = s.header.part + 1;
    const std::string name = part_name(s.asked, s.header.start, number);
    OutputFile next;
    int error = 0;
    switch (open_output(name, s.open_for, next, error)) {
    case Opened::ok: break;
    case Opened::held_by_another: error = EBUSY; break;
    case Opened::holds_something: error = EEXIST; break;
    case Opened::failed: break;
    }
    if (error) {
        s.write_error = error;
        s.failed_name = name;
        return false;
    }
    if (!write_whole(s.writer->continued(s.header, file_name_of(name))) || (s.sync_every_s == 0 && !sync_now())) {
        close_output(next, error);
        std::remove(name.c_str());  // empty: the part before it ends the run
        return false;
    }
    if (s.sync_every_s > 0)
        s.ended.push_back(s.out);  // on the disk, then closed, beside the readings
    else
        close_output(s.out, error);
    s.out = next;
    s.out_name = name;
    s.whole = 0;
    s.part_rows = 0;
    s.span = span_of(s.split, elapsed_s);
    s.header.part = number;
    if (s.sync_every_s >= 0)
        sync_folder(folder_of(name));
    return write_whole(s.writer->begin(s.header));
}

// Writes a reading's row, in a new part where it begins one, and syncs where
// a sync is due. False where it is not in the output: the output failed.
bool write_reading(double elapsed_s, const std::string& text) {
    Session& s = session;
    if (s.sync_error) {
        s.write_error = s.sync_error;
        return false;
    }
    if (begins_part(elapsed_s, text) && !next_part(elapsed_s))
        return false;
    if (!write_whole(text))
        return false;
    if (sync_due()) {
        if (s.sync_every_s > 0) {
            s.sync_asked = true;
            s.synced_s = s.clock.now_s();
        } else if (!sync_now()) {
            // Not on the disk: out of the file too, so that the file holds
            // what the summary counts.
            s.whole -= static_cast<long long>(text.size());
            cut_back(s.out, s.whole);
            return false;
        }
    }
    ++s.part_rows;
    return true;
}

// Syncs and closes the parts that have ended since the watching thread last
// looked. Under the output lock, with that thread syncing nothing.
void close_ended() {
    for (OutputFile& part : session.ended) {
        int error = 0;
        sync_output(part, error);
        close_output(part, error);
    }
    session.ended.clear();
}

// Under the output lock: the end of the output and the summary line.
void finish(schedule::Totals totals) {
    Session& s = session;
    s.over = true;
    if (totals.interrupted)
        totals.stopped_by = stop_name(s.first_stop.load());
    s.progress->clear();
    write_whole(s.writer->end(s.header, totals));  // where it does not fit, the file ends with the last reading
    sync_now();
    if (!s.syncing)  // else once the watching thread has done (record_run): a part it syncs may be among them
        close_ended();
    std::fprintf(stderr, "adcread: %s\n", summary_text(totals, s.header).c_str());
    if (s.header.part > 1)
        std::fprintf(stderr, "adcread: the run is in %lld parts, %s to %s\n", s.header.part, s.first_part.c_str(),
                     s.out_name.c_str());
    std::fflush(stderr);
}

void sync_beside(OutputFile current, bool sync_current, std::vector<OutputFile>& ended);

// Runs beside the readings. A reading can be held up inside the library for
// count x 0.1 s per channel (a card that stopped answering): the second stop
// request ends the run from here, at once, and a first reading that takes
// long is said to be under way.
void watch() {
    bool noted = false;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock_output();
        if (session.over) {
            unlock_output();
            return;
        }
        if (session.stop_requests >= 2) {
            schedule::Totals totals = session.totals;
            totals.interrupted = true;
            totals.seconds = session.clock.now_s() - session.started_s;
            finish(totals);
            exit_now(stop_status(session.first_stop.load()));
        }
        if (!noted && session.terminal && session.totals.taken == 0 &&
            session.clock.now_s() - session.started_s > 1.0) {
            session.progress->clear();
            std::fprintf(stderr, "adcread: the first reading is under way (a conversion the card does not "
                                 "finish takes 0.1 s)\n");
            std::fflush(stderr);
            noted = true;
        }
        // The syncs asked for, taken out to be made outside the lock.
        const OutputFile current = session.out;
        const bool sync_current = session.sync_asked;
        std::vector<OutputFile> ended;
        ended.swap(session.ended);
        session.sync_asked = false;
        session.syncing = sync_current || !ended.empty();
        unlock_output();
        if (sync_current || !ended.empty())
            sync_beside(current, sync_current, ended);
    }
}

// On the watching thread: syncs the output, and the parts that have ended,
// which it then closes. The first error ends the run at its next reading.
void sync_beside(OutputFile current, bool sync_current, std::vector<OutputFile>& ended) {
    int error = 0, ignored = 0;
    for (OutputFile& part : ended) {
        sync_output(part, error);
        close_output(part, ignored);
    }
    if (sync_current)
        sync_output(current, error);
    lock_output();
    session.syncing = false;
    if (error && !session.sync_error)
        session.sync_error = error;
    unlock_output();
}

// Returns once the watching thread syncs nothing: the output may be closed.
void wait_for_syncs() {
    for (;;) {
        lock_output();
        const bool busy = session.syncing;
        unlock_output();
        if (!busy)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int failed_output(const std::string& name, int error) {
    std::fprintf(stderr, "adcread: cannot write %s: %s\n", name.c_str(), std::strerror(error));
    return exit_output_failed;
}

float volts_or_nan(float v) {
    const double d = v;
    return d == 1e10 || d != d ? NAN : v;
}

// Opens the output the options name, for this run alone. Nothing to exit
// with when it is open; `appending` says whether the run goes on with the
// recording in it.
std::optional<int> open_the_output(const Options& o, const schedule::Plan& plan, bool& appending) {
    Session& s = session;
    appending = false;
    if (o.output.empty() || o.output == "-") {
        s.out_name = "standard output";
        s.out = standard_output();
        s.whole = s.out.size;
        return std::nullopt;
    }
    const OpenFor mode = o.overwrite ? OpenFor::overwrite : o.append ? OpenFor::append : OpenFor::create;
    s.asked = o.output;
    s.open_for = mode;
    s.split = o.split;
    if (o.split.splits())
        s.header.part = 1;
    s.out_name = o.split.splits() ? part_name(o.output, s.header.start, 1) : o.output;
    s.first_part = s.out_name;
    int error = 0;
    switch (open_output(s.out_name, mode, s.out, error)) {
    case Opened::ok: break;
    case Opened::held_by_another:
        std::fprintf(stderr, "adcread: cannot write %s: another run is writing it (a recording has one writer); "
                             "wait for it to end, or record into another file\n", s.out_name.c_str());
        return exit_output_failed;
    case Opened::holds_something:
        return bad_argument(s.out_name + " holds something already: --overwrite replaces it, --append adds to it");
    case Opened::failed: return failed_output(s.out_name, error);
    }
    s.whole = s.out.size;
    if (s.sync_every_s >= 0 && s.out.regular && mode != OpenFor::append)
        sync_folder(folder_of(s.out_name));  // a new file's name, on the disk with its first rows
    if (o.split.splits())
        std::fprintf(stderr, "adcread: the run goes into parts, a new one %s: %s, then -%06d and on\n",
                     split_words(o.split).c_str(), s.out_name.c_str(), 2);
    if (mode != OpenFor::append || s.out.size == 0)
        return std::nullopt;
    // Going on with the recording in it, now that it is this run's.
    auto refuse = [&](const std::string& why) {
        close_output(s.out, error);
        return bad_argument(why);
    };
    if (o.format == Format::table)
        return refuse("--append adds to a recording in CSV or JSON lines, not to a table");
    Recorded recorded;
    std::string why;
    if (!read_recording(o.output, o.format, plan, s.header, recorded, why))
        return refuse("cannot add to " + o.output + ": " + why);
    s.offset_s = std::chrono::duration<double>(s.header.start - recorded.start).count();
    if (s.offset_s < recorded.last_elapsed_s)
        return refuse("cannot add to " + o.output + ": its last reading is later than now");
    s.header.start = recorded.start;
    appending = true;
    return std::nullopt;
}

// The plan a triggered run keeps to: readings until it has its captures
// (each capture's length is the Captures' to count).
schedule::Plan watching_plan(schedule::Plan plan) {
    plan.readings = -1;
    plan.duration_s = -1.0;
    return plan;
}

CaptureAsk capture_ask(const Options& o, const schedule::Plan& plan) {
    CaptureAsk ask;
    ask.pre_trigger = o.pre_trigger;
    ask.readings = plan.readings;
    ask.duration_s = plan.duration_s;
    ask.count = o.trigger_count;
    ask.timeout_s = o.trigger_timeout_s;
    return ask;
}

}  // namespace

int record_run(const Options& o, const morvante::card_library::CardLibrary& loaded) {
    const schedule::Plan asked = plan_of(o);
    const schedule::Plan plan = o.trigger ? watching_plan(asked) : asked;
    Session& s = session;
    s.header.program_version = ADCREAD_VERSION;
    s.header.library_path = loaded.path;
    s.header.simulated = loaded.simulated;
    s.header.shared = o.share && !loaded.simulated;
    s.header.count = plan.count;
    s.header.interval_s = plan.interval_s;
    s.header.channels = plan.channels;
    s.header.start = wall_clock::now();
    s.header.bench = o.bench;
    s.header.trigger = o.trigger;
    s.header.pre_trigger = o.pre_trigger;
    s.header.trigger_timeout_s = o.trigger_timeout_s;
    const wall_clock::time_point run_start = s.header.start;
    std::optional<Captures> captures;
    if (o.trigger) {
        captures.emplace(s.header, capture_ask(o, asked));
        s.header.captures = captures->summary();
    }
    s.writer = make_writer(o.format);
    s.sync_every_s = o.sync_every_s;

    bool appending = false;
    if (const std::optional<int> status = open_the_output(o, plan, appending))
        return *status;
    if (!appending && !write_whole(s.writer->begin(s.header))) {
        close_output(s.out, s.write_error);
        return failed_output(s.out_name, s.write_error);
    }

    const double planned = o.trigger ? -1.0 : schedule::planned_seconds(plan);
    s.terminal = is_terminal(stderr);
    s.shared_terminal = (o.output.empty() || o.output == "-") && is_terminal(stdout) && s.terminal;
    Progress progress(stderr, s.terminal && (planned < 0 || planned > 2.0), plan.readings, planned, plan.channels,
                      loaded.simulated);
    s.progress = &progress;

    on_stop_request(s.stop_requests, s.first_stop);
    s.started_s = s.clock.now_s();
    s.synced_s = s.started_s;
    start_thread(watch);
    const schedule::Totals totals = schedule::run_schedule(
        plan, s.clock, [&](int channel) { return volts_or_nan(loaded.api.LitTension(channel, plan.count)); },
        [&](const schedule::Reading& reading, const schedule::Totals& with_it) {
            lock_output();
            if (s.shared_terminal)
                progress.clear();
            bool written = true;
            if (captures) {
                const Captures::Out out = captures->take(reading, run_start);
                if (out.capture) {
                    s.header.start = out.capture->zero;  // the rows' times count from it
                    written = write_whole(s.writer->capture(s.header, *out.capture));
                }
                for (const schedule::Reading& row : out.rows)
                    written = written && write_reading(row.elapsed_s, s.writer->reading(s.header, row));
                s.header.captures = captures->summary();
            } else {
                schedule::Reading shifted = reading;
                shifted.elapsed_s += s.offset_s;
                written = write_reading(shifted.elapsed_s, s.writer->reading(s.header, shifted));
            }
            if (written)
                s.totals = with_it;
            progress.update(reading, reading.elapsed_s);
            unlock_output();
            return written;
        },
        s.stop_requests, [&] { return captures && captures->done(); });

    lock_output();
    finish(totals);
    unlock_output();
    wait_for_syncs();
    close_ended();
    int error = 0;
    const bool closed = close_output(s.out, error);
    if (!s.write_error && s.sync_error)
        s.write_error = s.sync_error;
    if (totals.output_failed || s.write_error) {
        if (!s.failed_name.empty())
            std::fprintf(stderr, "adcread: cannot write %s: %s; the run ends in %s, with its last whole line, the "
                                 "%lld reading%s counted above\n", s.failed_name.c_str(), std::strerror(s.write_error),
                         s.out_name.c_str(), totals.taken, totals.taken == 1 ? "" : "s");
        else
            std::fprintf(stderr, "adcread: cannot write %s: %s; it ends with its last whole line, the %lld reading%s "
                                 "counted above\n", s.out_name.c_str(), std::strerror(s.write_error), totals.taken,
                         totals.taken == 1 ? "" : "s");
        return exit_output_failed;
    }
    if (!closed)
        return failed_output(s.out_name, error);
    return totals.interrupted ? stop_status(s.first_stop.load()) : exit_done;
}

}  // namespace morvante::adcread
