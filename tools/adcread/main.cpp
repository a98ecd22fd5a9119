// adcread: records the converter card's two channels without a program of
// one's own. It loads the card library at run time, as any host program does
// (tools/card_library), and writes readings as a table, CSV or JSON lines.
// The options are in options.cpp, the run in run.cpp; here the library is
// chosen and loaded, the card probed, and the one or the other done.
#include "card_library/card_lock.h"
#include "card_library/load.h"
#include "common/facts.h"
#include "options.h"
#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace morvante::adcread;
using namespace morvante::card_library;

// How the library reaches the card; for the simulated card, with the bench
// the simulator took from the environment.
std::string port_path(const CardLibrary& loaded) {
    std::string text = describe_port_path(loaded);
    if (loaded.simulated)
        for (const char* variable : morvante::facts::simulator_variables)
            if (const char* value = std::getenv(variable))
                text += std::string("; ") + variable + "='" + value + "'";
    return text;
}

// Chooses and loads the library; the status to exit with where it cannot.
std::optional<int> load(const Options& o, CardLibrary& loaded) {
    const Situation here = this_process(o.library, o.simulate);
    const Choice choice = choose(here);
    if (choice.refused != Refused::nothing)
        return bad_argument(std::string(refused_word(choice.refused)) +
                            " is refused: adcread runs with raised privileges (file capabilities or setuid), so "
                            "it loads only the installed card library, " + here.privileged_library);
    std::string why;
    if (!load_card_library(choice, o.simulate, loaded, why)) {
        std::fprintf(stderr, "adcread: %s\n", why.c_str());
        return exit_no_card;
    }
    return std::nullopt;
}

// --check: the library, the card behind it, its port path and whether the
// card answers. The status is 0 when it does.
int check_card(const Options& o, const CardLibrary& loaded) {
    const int found = loaded.api.Init();
    std::printf("library:   %s\n", loaded.path.c_str());
    std::printf("simulated: %s\n", loaded.simulated ? "YES: the simulated card answers, not a real one" : "no");
    if (o.share && !loaded.simulated)
        std::printf("held:      no (--share): another program may be converting too\n");
    std::printf("port path: %s\n", port_path(loaded).c_str());
    std::printf("card:      %s\n", found == 1 ? "answers at 0x280 (Init() = 1)" : "does not answer at 0x280 (Init() = 0)");
    return found == 1 ? exit_done : exit_no_card;
}

// The probe before a run; where the card does not answer, says why as
// --check would. Nothing to exit with when it answers.
std::optional<int> probe_card(const CardLibrary& loaded) {
    if (loaded.api.Init() == 1)
        return std::nullopt;
    std::fprintf(stderr, "adcread: the card does not answer at 0x280 (Init() = 0)\n  library:   %s\n"
                         "  port path: %s\n", loaded.path.c_str(), port_path(loaded).c_str());
    if (loaded.simulated)
        std::fprintf(stderr, "  The simulated card is silent when MORVANTE_SIM_CARD makes it so, or when it "
                             "refuses a MORVANTE_SIM_* value (it says which and why, first).\n");
    return exit_no_card;
}

// Holds the real card for this run before its first port access (card_lock.h);
// the status to exit with where another program holds it.
std::optional<int> hold(const Options& o, const CardLibrary& loaded) {
    if (loaded.simulated || o.share)
        return std::nullopt;  // the simulated card is this process's own; --share holds nothing
    CardOwner owner;
    if (hold_the_card(owner) != Hold::another)
        return std::nullopt;
    std::fprintf(stderr, "adcread: the card at 0x280 is held by %s: two programs converting at once spoil each "
                         "other's readings. Read it through that program, or stop it first; --share drives the "
                         "card anyway, without holding it.\n", owner_words(owner).c_str());
    return exit_no_card;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const std::optional<int> status = parse_options(argc, argv, o))
        return *status;
    CardLibrary loaded;
    if (const std::optional<int> status = load(o, loaded))
        return *status;
    if (const std::optional<int> status = hold(o, loaded))
        return *status;
    if (o.check)
        return check_card(o, loaded);
    if (const std::optional<int> status = probe_card(loaded))
        return *status;
    return o.calibrate ? calibrate_run(o, loaded) : record_run(o, loaded);
}
