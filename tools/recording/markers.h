// Markers (--markers): short texts a user gives during a run ("valve
// opened"), each written on the next row the run writes after it came.
//
// They come from adcread's standard input, one a line, read by a thread of
// its own, or from a program that records in its own process (run.h's
// Caller). Either way they wait in a queue that the reading thread only
// empties, under a lock held for a swap: a reading never waits for a typed
// line.
#pragma once

#include "common/threads.h"

#include <cstddef>
#include <string>
#include <vector>

namespace morvante::recording {

// Texts that wait for the next row, at most `most_queued`: a run's rows take
// them far faster than anyone types, so a full queue means a pipe that pours
// lines in; past it each text is dropped, and the first one dropped said
// once on stderr.
class MarkerQueue {
public:
    static constexpr std::size_t most_queued = 1000;
    // False where the queue is full and `text` was dropped.
    bool push(std::string text);
    // Everything queued, in the order it came; the queue is then empty.
    std::vector<std::string> take();

private:
    host::Mutex lock_;
    std::vector<std::string> texts_;
    bool told_ = false;
};

// The queue that adcread's standard input fills, one marker a non-empty
// line, on a thread started the first time it is asked for (the one for the
// whole process: standard input is read once). The end of the input ends the
// markers, not the run. A line ends at LF, a CR before it is dropped; a line
// longer than a marker's bound is cut there and the rest of it read and
// thrown away, so that no line is held in memory however long.
MarkerQueue& standard_input_markers();

// What a row carries of `texts`: each cleaned (text::clean_line, to
// facts::longest_marker_bytes), empty ones left out, joined by " | ".
std::string marker_text(const std::vector<std::string>& texts);

}  // namespace morvante::recording
