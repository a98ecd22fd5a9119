// adcread calibrate: a channel's scale fitted to known inputs.
#pragma once

#include "card_library/load.h"
#include "options.h"

namespace morvante::adcread {

// Fits the scale of options.calibrate_channel to known inputs and writes it
// into the bench file. Gives the exit status.
int calibrate_run(const Options& options, const card_library::CardLibrary& loaded);

}  // namespace morvante::adcread
