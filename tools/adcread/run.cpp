#include "run.h"

#include "formats.h"
#include "host.h"
#include "progress.h"

#include <sys/stat.h>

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

const char* const stopping_message =
    "\nadcread: stopping after this reading (Ctrl-C again to stop at once)\n";

// A regular file with something in it: a recording -o must not replace by
// surprise. Devices and pipes (/dev/full, a FIFO) are outputs as they are.
bool holds_something(const std::string& path) {
    struct stat about {};
    return ::stat(path.c_str(), &about) == 0 && S_ISREG(about.st_mode) && about.st_size > 0;
}

// ---- The run, shared with the thread that watches over it ------------------------

struct Session {
    std::FILE* out = stdout;
    std::unique_ptr<Writer> writer;
    Header header;
    Progress* progress = nullptr;
    bool shared_terminal = false;   // output and progress on the same terminal
    bool terminal = false;          // stderr is a terminal
    double offset_s = 0.0;          // an appended run's time in the recording's
    Totals totals;                  // so far
    bool over = false;              // the run has written its end
    SteadyClock clock;
    double started_s = 0.0;
    std::atomic<int> interrupts{0};
} session;

// Under the output lock: the end of the output and the summary line.
void finish(const Totals& totals) {
    session.over = true;
    session.progress->clear();
    session.writer->end(session.out, session.header, totals);
    std::fflush(session.out);
    std::fprintf(stderr, "adcread: %s\n", summary_text(totals, session.header.simulated).c_str());
    std::fflush(stderr);
}

// Runs beside the readings. A reading can be held up inside the library for
// count x 0.1 s per channel (a card that stopped answering): the second Ctrl-C
// ends the run from here, at once, and a first reading that takes long is
// said to be under way.
void watch() {
    bool noted = false;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock_output();
        if (session.over) {
            unlock_output();
            return;
        }
        if (session.interrupts >= 2) {
            Totals totals = session.totals;
            totals.interrupted = true;
            totals.seconds = session.clock.now_s() - session.started_s;
            finish(totals);
            exit_now(exit_interrupted);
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

}  // namespace

int record_run(const Options& o, const morvante::card_library::CardLibrary& loaded) {
    const Plan plan = plan_of(o);
    const Format format = o.format;
    Session& s = session;
    s.header.program_version = ADCREAD_VERSION;
    s.header.library_path = loaded.path;
    s.header.simulated = loaded.simulated;
    s.header.count = plan.count;
    s.header.interval_s = plan.interval_s;
    s.header.channels = plan.channels;
    s.header.start = wall_clock::now();
    s.writer = make_writer(format);

    const std::string out_name = o.output.empty() ? "standard output" : o.output;
    bool appending = false;
    if (!o.output.empty() && !o.overwrite && holds_something(o.output)) {
        if (!o.append)
            return bad_argument(o.output + " holds something already: --overwrite replaces it, --append adds to it");
        if (format == Format::table)
            return bad_argument("--append adds to a recording in CSV or JSON lines, not to a table");
        Recorded recorded;
        std::string why;
        if (!read_recording(o.output, format, plan, loaded.simulated, recorded, why))
            return bad_argument("cannot add to " + o.output + ": " + why);
        s.offset_s = std::chrono::duration<double>(s.header.start - recorded.start).count();
        if (s.offset_s < recorded.last_elapsed_s)
            return bad_argument("cannot add to " + o.output + ": its last reading is later than now");
        s.header.start = recorded.start;
        appending = true;
    }
    if (!o.output.empty() && !(s.out = std::fopen(o.output.c_str(), appending ? "a" : "w")))
        return failed_output(out_name, errno);
    if (!appending)
        s.writer->begin(s.out, s.header);
    if (std::fflush(s.out) != 0 || std::ferror(s.out))
        return failed_output(out_name, errno);

    const double planned = planned_seconds(plan);
    s.terminal = is_terminal(stderr);
    s.shared_terminal = is_terminal(s.out) && s.terminal;
    Progress progress(stderr, s.terminal && (planned < 0 || planned > 2.0), plan.readings, planned, plan.channels,
                      loaded.simulated);
    s.progress = &progress;

    on_interrupt(s.interrupts, stopping_message);
    s.started_s = s.clock.now_s();
    start_thread(watch);
    int write_error = 0;
    const Totals totals = run_schedule(
        plan, s.clock, [&](int channel) { return volts_or_nan(loaded.api.LitTension(channel, plan.count)); },
        [&](const Reading& reading, const Totals& so_far) {
            lock_output();
            if (s.shared_terminal)
                progress.clear();
            Reading shifted = reading;
            shifted.elapsed_s += s.offset_s;
            s.writer->reading(s.out, s.header, shifted);
            const bool written = std::fflush(s.out) == 0 && !std::ferror(s.out);
            write_error = written ? 0 : errno;
            s.totals = so_far;
            progress.update(reading, reading.elapsed_s);
            unlock_output();
            return written;
        },
        s.interrupts);

    lock_output();
    finish(totals);
    unlock_output();
    if (totals.output_failed)
        return failed_output(out_name, write_error);
    if (s.out != stdout && std::fclose(s.out) != 0)
        return failed_output(out_name, errno);
    return totals.interrupted ? exit_interrupted : exit_done;
}

}  // namespace adcread
