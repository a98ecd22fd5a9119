// Opening the card for a tool, the same way in each: the card library chosen
// (lookup.h) and loaded (load.h), with the refusals that raised privileges
// bring, then the real card held for this process (card_lock.h) unless the
// user shares it.
#pragma once

#include "card_library/load.h"

#include <string>

namespace morvante::card_library {

struct CardAsk {
    const char* program = "";  // "adcread", "adcserve": its messages name it
    std::string library;       // --library; "" none
    bool simulate = false;     // --simulate
    bool share = false;        // --share: the real card driven without being held
};

// Why the card could not be opened, and the status to exit with
// (exit_status.h): 0, the card is open; bad_argument, what was asked is
// refused (raised privileges load only the installed library); no_card, no
// library could be loaded, or another program holds the card.
struct Refusal {
    int status = 0;
    std::string why;
};

Refusal open_card(const CardAsk& ask, CardLibrary& loaded);

}  // namespace morvante::card_library
