// A recording run: the output file, the schedule, the terminal, and Ctrl-C.
#pragma once

#include "card_library/load.h"
#include "options.h"

namespace morvante::adcread {

// Records as `options` ask, through the loaded library whose probe found the
// card. Gives the exit status.
int record_run(const Options& options, const morvante::card_library::CardLibrary& loaded);

// adcread calibrate: fits the scale of options.calibrate_channel to known
// inputs and writes it into the bench file. Gives the exit status.
int calibrate_run(const Options& options, const morvante::card_library::CardLibrary& loaded);

}  // namespace morvante::adcread
