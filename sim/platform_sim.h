// The simulated card that the simulated bus's platform is wired to.
#pragma once

#include "sim_card.h"

// The simulated-card library exports one function besides the card
// library's six: its name tells a host (adcread, the Python package) that
// loaded a library by whatever path that the card behind it is simulated.
#define MORVANTE_SIMULATED_CARD_SYMBOL "MorvanteSimulatedCard"
extern "C" int MorvanteSimulatedCard(void);  // returns 1

namespace morvante::sim {

// The one card on the simulated bus, with the simulated card's default bench
// (channel 0 at +1.25 V, channel 1 at -3.30 V).
SimCard& bus_card();

}  // namespace morvante::sim
