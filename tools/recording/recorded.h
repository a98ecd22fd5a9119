// A recording read back, for --append: whether a run can go on with it, and
// from where.
#pragma once

#include "common/schedule.h"
#include "recording/formats.h"

#include <chrono>
#include <string>

namespace morvante::recording {

// What an appended run goes on from: the recording's time 0, and its last reading.
struct Recorded {
    std::chrono::system_clock::time_point start;
    double last_elapsed_s = 0.0;
};

// Reads the recording in `path` and says whether a run of `plan` in `format`
// on the card `header` names (simulated or not) can go on it (--append). False, with
// the reason in `why`, where it cannot.
// Its bench lines ("# channel.N = ..." in CSV, "bench" in JSON lines) and
// CSV columns must be those `header` would write.
bool read_recording(const std::string& path, Format format, const schedule::Plan& plan, const Header& header,
                    Recorded& recorded, std::string& why);

}  // namespace morvante::recording
