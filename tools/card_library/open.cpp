/*
 * Chooses and loads the card library for this process, then holds the real card unless it is
 * simulated or shared. Each failure becomes a Refusal carrying an exit status and a message. A
 * privileged refusal is returned before anything is loaded, and a load failure before any hold is
 * tried.
 */
#include "card_library/open.h"

#include "card_library/card_lock.h"
#include "common/exit_status.h"


namespace morvante::card_library {

Refusal open_card(const CardAsk& ask, CardLibrary& loaded) {
    const Situation here = this_process(ask.library, ask.simulate);
    const Choice choice = choose(here);
    const std::string program = ask.program;
    if (choice.refused != Refused::nothing)
        return {exit_status::bad_argument,
                std::string(refused_word(choice.refused)) + " is refused: " + program +
                    " runs with raised privileges (file capabilities or setuid), so it loads only the installed card "
                    "library, " + here.privileged_library};
    std::string why;
    if (!load_card_library(choice, ask.simulate, loaded, why))
        return {exit_status::no_card, why};
    // The simulated card is this process's own; --share holds nothing.
    if (loaded.simulated || ask.share)
        return {};
    Holder holder;
    // Only Hold::another fails the open; any other result of hold_the_card lets the run go on.
    if (hold_the_card(holder) != Hold::another)
        return {};
    return {exit_status::no_card,
            "the card at 0x280 is held by " + holder_words(holder) + ": two programs converting at once spoil each "
            "other's readings. Read it through that program, or stop it first; --share drives the card anyway, "
            "without holding it."};
}

}  // namespace morvante::card_library
