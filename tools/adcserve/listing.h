// What the listing of the recordings (GET /api/recordings) shows of each
// file, a recording's start and its readings, at no more cost than a read of
// the folder: never a read of a whole file, never a file read or written
// under a lock that another listing or the run waits for.
//
// A file's readings come, in this order, from
//   - the run itself, for the file the running recording writes now (the
//     rows it has written: recording::Caller::wrote), which the caller gives;
//   - the counts the server kept of the files it wrote (each part as it
//     closed, each run's last file as it ended), with each file's size and
//     time of change then: in memory, and in the folder's index file, read
//     at the start, so that a restart reads no recording. A count is shown
//     only while the file keeps that size and time of change;
//   - the summary on the file's last line, where its first and last few KiB
//     show that it counts this file's rows: a file of one run, not a part
//     (a part's summary counts the whole run), not appended to, and for a
//     triggered run in CSV (whose summary says the readings recorded);
//   - else none: unknown (null in the listing).
// The first and last bytes are read once per file, size and time of
// change, and the result kept.
#pragma once

#include "folder.h"

#include "common/threads.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace morvante::adcserve::listing {

// A count of readings not known: null in the listing.
constexpr long long unknown = -1;

// The folder's index of the counts the server wrote. Its name begins with
// '.', which no recording's may (good_name): it is never listed, downloaded
// or deleted, and no recording's name begins as it does.
constexpr const char* index_name = ".adcserve-counts";
// The index read at the start, at most: about 150,000 files' counts (a line
// is about 100 bytes). Past it the rest is unknown, never misread.
constexpr std::size_t largest_index = 16 * 1024 * 1024;
// While a run goes on, the index is written at most once in this many
// seconds (a run split every millisecond closes a part each millisecond);
// always as a run ends. A crash loses at most the counts of the parts
// closed since: those files are then shown as unknown, never wrong.
constexpr double index_every_s = 1.0;

// A file's first bytes read for its start (its '#' lines or first JSON
// line: a note is at most 1000 bytes of them, a bench file's lines a few
// hundred), and its last bytes for its summary (a line of about 150
// bytes; a triggered run's grows by about 60 bytes a capture that timed out).
constexpr std::size_t head_bytes = 4096;
constexpr std::size_t tail_bytes = 16384;

// "2026-12-13T20:45:12Z" from a recording's first bytes ("# start: ..." in
// CSV, "start": "..." in JSON lines); "" where they do not say.
std::string started_in(std::string_view head);

// The readings in a recording's rows as its summary says them, from its first
// bytes (`head`) and its last (`tail`, the whole file where `whole_file`);
// unknown where these do not show that the summary counts this file's rows
// (see above), or the last line is no whole summary (cut off, or none).
long long readings_in(std::string_view head, std::string_view tail, bool whole_file);

// What is known of a file, while it has `bytes` and `modified_ns`.
struct Known {
    long long bytes = 0;
    long long modified_ns = 0;
    long long readings = unknown;
    std::string started;  // "" where its first lines give none
    std::uint64_t since = 0;  // when the server kept it (Counts' generation); 0: read from the index
};

// The index's text for `known` (only the counts the server kept: those with
// `readings` known), and the counts read back from one. A text that is not
// whole (no last line that says how many counts it holds: a write cut off)
// gives none; a line that is not a count is passed over.
std::string index_text(const std::map<std::string, Known>& known);
std::map<std::string, Known> read_index(std::string_view text);

class Counts {
public:
    explicit Counts(std::string folder) : folder_(std::move(folder)) {}
    // Reads the folder's index, where there is one (at the start).
    void read_index_file();

    struct Shown {
        std::string started;        // "" where its first lines give none
        long long readings = unknown;
    };
    // `entry`'s start and readings (see above). For the file the running
    // recording writes (`running`), its start alone: its readings are the
    // run's to give.
    Shown shown(const folder::Entry& entry, bool running);

    // A file the server's run wrote is whole: a part closed, or the run's
    // last file (`last`), holding `readings` rows. Kept with its size and time
    // of change now, and the index written (`last`, or once index_every_s
    // has passed since it was last written). On the run's thread, with no
    // lock of the recordings held.
    void ended(const std::string& name, long long readings, bool last);

    // The counts kept before the listing reads the folder: the generation
    // to give keep_only.
    std::uint64_t generation();
    // Forgets the files no longer `there` (deleted by hand, say), of those
    // kept up to generation `before` (one kept since may be newer than the
    // listing's read of the folder).
    void keep_only(const std::set<std::string>& there, std::uint64_t before);
    // Forgets `name` (deleted).
    void forget(const std::string& name);

private:
    // The index written where it is due (or `now`): its text made under
    // the lock, written outside it. Where it cannot be written (a folder in
    // its place, a full disk), the log says why once, and again once it
    // is written after all: the listing goes on with the counts in memory.
    void write_index(bool now);

    std::string folder_;
    // Only memory is touched under it: no file is read or written there.
    host::Mutex lock_;
    std::map<std::string, Known> kept_;    // the server's own counts (and the index's)
    std::map<std::string, Known> probed_;  // read from files' first and last bytes
    std::uint64_t generation_ = 1;
    bool unwritten_ = false;               // kept_ holds counts the index does not
    double written_s_ = -1e9;              // when the index was last written (host::now_s)
    host::Mutex writing_;                  // one writer of the index at a time; no listing takes it
    bool failing_ = false;                 // under writing_: the index could not be written, and the log said so
};

}  // namespace morvante::adcserve::listing
