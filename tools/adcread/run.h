// A recording run: the output file, the schedule, the terminal, and Ctrl-C.
#pragma once

#include "card_library/load.h"
#include "formats.h"
#include "options.h"

#include <chrono>

namespace morvante::adcread {

// The recording's header for a run of `options` through `loaded`, started at
// `start`: its program, library and card, the schedule's count, interval and
// channels, the bench and the trigger. (A split run's part, and the captures'
// words, are the run's to fill in as it goes.)
Header header_of(const Options& options, const card_library::CardLibrary& loaded,
                 std::chrono::system_clock::time_point start);

// Records as `options` ask, through the loaded library whose probe found the
// card. Gives the exit status.
int record_run(const Options& options, const card_library::CardLibrary& loaded);

// adcread calibrate: fits the scale of options.calibrate_channel to known
// inputs and writes it into the bench file. Gives the exit status.
int calibrate_run(const Options& options, const card_library::CardLibrary& loaded);

}  // namespace morvante::adcread
