// What every system's program knows alike of its situation.
#include "load.h"

#include <cstdlib>

namespace morvante::card_library {

Situation this_process(const std::string& library, bool simulate) {
    Situation s;
    s.simulate = simulate;
    s.library = library;
    const char* variable = std::getenv(library_variable);
    s.variable = variable ? variable : "";
    where_this_program_is(s);
    return s;
}

}  // namespace morvante::card_library
