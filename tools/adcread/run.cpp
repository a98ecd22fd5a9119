#include "run.h"

#include "formats.h"
#include "host.h"
#include "progress.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace adcread {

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
    Totals totals;                    // so far: only readings that are in the output
    bool over = false;                // the run has written its end
    SteadyClock clock;
    double started_s = 0.0;
    std::atomic<int> stop_requests{0};
    std::atomic<Stop> first_stop{Stop::none};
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

// Under the output lock: the end of the output and the summary line.
void finish(Totals totals) {
    Session& s = session;
    s.over = true;
    if (totals.interrupted)
        totals.stopped_by = stop_name(s.first_stop.load());
    s.progress->clear();
    write_whole(s.writer->end(s.header, totals));  // where it does not fit, the file ends with the last reading
    std::fprintf(stderr, "adcread: %s\n", summary_text(totals, s.header).c_str());
    std::fflush(stderr);
}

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
            Totals totals = session.totals;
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
        unlock_output();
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
std::optional<int> open_the_output(const Options& o, const Plan& plan, bool simulated, bool& appending) {
    Session& s = session;
    appending = false;
    if (o.output.empty() || o.output == "-") {
        s.out_name = "standard output";
        s.out = standard_output();
        s.whole = s.out.size;
        return std::nullopt;
    }
    s.out_name = o.output;
    const OpenFor mode = o.overwrite ? OpenFor::overwrite : o.append ? OpenFor::append : OpenFor::create;
    int error = 0;
    switch (open_output(o.output, mode, s.out, error)) {
    case Opened::ok: break;
    case Opened::held_by_another:
        std::fprintf(stderr, "adcread: cannot write %s: another run is writing it (a recording has one writer); "
                             "wait for it to end, or record into another file\n", o.output.c_str());
        return exit_output_failed;
    case Opened::holds_something:
        return bad_argument(o.output + " holds something already: --overwrite replaces it, --append adds to it");
    case Opened::failed: return failed_output(o.output, error);
    }
    s.whole = s.out.size;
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
    if (!read_recording(o.output, o.format, plan, simulated, recorded, why))
        return refuse("cannot add to " + o.output + ": " + why);
    s.offset_s = std::chrono::duration<double>(s.header.start - recorded.start).count();
    if (s.offset_s < recorded.last_elapsed_s)
        return refuse("cannot add to " + o.output + ": its last reading is later than now");
    s.header.start = recorded.start;
    appending = true;
    return std::nullopt;
}

}  // namespace

int record_run(const Options& o, const morvante::card_library::CardLibrary& loaded) {
    const Plan plan = plan_of(o);
    Session& s = session;
    s.header.program_version = ADCREAD_VERSION;
    s.header.library_path = loaded.path;
    s.header.simulated = loaded.simulated;
    s.header.shared = o.share && !loaded.simulated;
    s.header.count = plan.count;
    s.header.interval_s = plan.interval_s;
    s.header.channels = plan.channels;
    s.header.start = wall_clock::now();
    s.writer = make_writer(o.format);

    bool appending = false;
    if (const std::optional<int> status = open_the_output(o, plan, loaded.simulated, appending))
        return *status;
    if (!appending && !write_whole(s.writer->begin(s.header))) {
        close_output(s.out, s.write_error);
        return failed_output(s.out_name, s.write_error);
    }

    const double planned = planned_seconds(plan);
    s.terminal = is_terminal(stderr);
    s.shared_terminal = (o.output.empty() || o.output == "-") && is_terminal(stdout) && s.terminal;
    Progress progress(stderr, s.terminal && (planned < 0 || planned > 2.0), plan.readings, planned, plan.channels,
                      loaded.simulated);
    s.progress = &progress;

    on_stop_request(s.stop_requests, s.first_stop);
    s.started_s = s.clock.now_s();
    start_thread(watch);
    const Totals totals = run_schedule(
        plan, s.clock, [&](int channel) { return volts_or_nan(loaded.api.LitTension(channel, plan.count)); },
        [&](const Reading& reading, const Totals& with_it) {
            lock_output();
            if (s.shared_terminal)
                progress.clear();
            Reading shifted = reading;
            shifted.elapsed_s += s.offset_s;
            const bool written = write_whole(s.writer->reading(s.header, shifted));
            if (written)
                s.totals = with_it;
            progress.update(reading, reading.elapsed_s);
            unlock_output();
            return written;
        },
        s.stop_requests);

    lock_output();
    finish(totals);
    unlock_output();
    int error = 0;
    const bool closed = close_output(s.out, error);
    if (totals.output_failed || s.write_error) {
        std::fprintf(stderr, "adcread: cannot write %s: %s; it ends with its last whole line, the %lld reading%s "
                             "counted above\n", s.out_name.c_str(), std::strerror(s.write_error), totals.taken,
                     totals.taken == 1 ? "" : "s");
        return exit_output_failed;
    }
    if (!closed)
        return failed_output(s.out_name, error);
    return totals.interrupted ? stop_status(s.first_stop.load()) : exit_done;
}

}  // namespace adcread
