// adcread: records the converter card's two channels without a program of
// one's own. It loads the card library at run time, as any host program does
// (tools/card_library), and writes readings as a table, CSV or JSON lines.
// The options are in options.cpp, the run in the recording's library
// (tools/recording/run.cpp); here the library is chosen and loaded, the card
// probed, and the one or the other done, with the progress line on the
// terminal.
#include "card_library/open.h"
#include "common/exit_status.h"
#include "common/facts.h"
#include "calibrate.h"
#include "options.h"
#include "progress.h"
#include "recording/files.h"
#include "recording/run.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace morvante::adcread;
using namespace morvante::card_library;
namespace exit_status = morvante::exit_status;
namespace recording = morvante::recording;

// How the library reaches the card; for the simulated card, with the
// variables the simulator took from the environment.
std::string port_path(const CardLibrary& loaded) {
    std::string text = describe_port_path(loaded);
    if (loaded.simulated)
        for (const char* variable : morvante::facts::simulator_variables)
            if (const char* value = std::getenv(variable))
                text += std::string("; ") + variable + "='" + value + "'";
    return text;
}

// Opens the card (card_library/open.h): the library chosen and loaded, the
// real card held for this run before its first port access. The status to
// exit with where it cannot be.
std::optional<int> open(const Options& o, CardLibrary& loaded) {
    const CardAsk ask{"adcread", o.library, o.simulate, o.share};
    const Refusal refusal = open_card(ask, loaded);
    if (refusal.status == exit_status::bad_argument)
        return bad_argument(refusal.why);
    if (refusal.status) {
        std::fprintf(stderr, "adcread: %s\n", refusal.why.c_str());
        return refusal.status;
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
    return found == 1 ? exit_status::done : exit_status::no_card;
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
    return exit_status::no_card;
}

// Records as the options ask, with the progress line on stderr where it is a
// terminal and the run lasts more than 2 s (or until stopped), and the
// plan's refusals said with the usage line, as a bad argument is.
int record(const Options& o, const CardLibrary& loaded) {
    const recording::Plan plan = recording_plan(o);
    const double planned = o.trigger ? -1.0 : morvante::schedule::planned_seconds(plan.schedule);
    const long long readings = o.trigger ? -1 : plan.schedule.readings;
    Progress progress(stderr, recording::is_terminal(stderr) && (planned < 0 || planned > 2.0), readings, planned,
                      plan.schedule.channels, loaded.simulated);
    recording::Caller caller;
    caller.progress = &progress;
    caller.refuse = bad_argument;
    return recording::record_run(plan, loaded, caller);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const std::optional<int> status = parse_options(argc, argv, o))
        return *status;
    CardLibrary loaded;
    if (const std::optional<int> status = open(o, loaded))
        return *status;
    if (o.check)
        return check_card(o, loaded);
    if (const std::optional<int> status = probe_card(loaded))
        return *status;
    return o.calibrate ? calibrate_run(o, loaded) : record(o, loaded);
}
