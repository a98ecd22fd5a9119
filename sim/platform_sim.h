// The simulated card that the simulated bus's platform is wired to.
#pragma once

#include "sim_card.h"

// The simulated-card library exports one function besides the card
// library's six: its name, MORVANTEPORTIO_SIMULATED_CARD_MARK of the public
// header, tells a host that loaded a library by whatever path that the card
// behind it is simulated. (The build exports the header's name, and a test
// finds this function under it.)
extern "C" int MorvanteSimulatedCard(void);  // returns 1

namespace morvante::sim {

// The one card on the simulated bus, with the simulated card's default bench
// (channel 0 at +1.25 V, channel 1 at -3.30 V).
SimCard& bus_card();

}  // namespace morvante::sim
