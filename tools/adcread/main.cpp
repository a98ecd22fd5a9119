// adcread: records the converter card's two channels without a program of
// one's own. It loads the card library at run time, as any host program does,
// and writes readings as a table, CSV or JSON lines. The options are in
// options.cpp, the run in run.cpp; here the one decides, the card is probed,
// and the other runs.
#include "host.h"
#include "options.h"
#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace adcread;

const char* const bench_variables[] = {"MORVANTE_SIM_CH0", "MORVANTE_SIM_CH1", "MORVANTE_SIM_CARD",
                                       "MORVANTE_SIM_CONVERSION_US", "MORVANTE_SIM_TIME"};

// How the library reaches the card; for the simulated card, with the bench
// the simulator took from the environment.
std::string port_path(const CardLibrary& loaded) {
    std::string text = describe_port_path(loaded);
    if (loaded.simulated)
        for (const char* variable : bench_variables)
            if (const char* value = std::getenv(variable))
                text += std::string("; ") + variable + "='" + value + "'";
    return text;
}

// Loads the library and probes the card; prints the --check report or, on
// failure, the reason. The status is 0 when the card answers.
int probe(const Options& o, CardLibrary& loaded, bool report) {
    std::string why;
    if (!load_card_library(o.library, loaded, why)) {
        std::fprintf(stderr, "adcread: %s\n", why.c_str());
        return exit_no_card;
    }
    const int found = loaded.api.Init();
    if (report) {
        std::printf("library:   %s\n", loaded.path.c_str());
        std::printf("simulated: %s\n", loaded.simulated ? "YES: the simulated card answers, not a real one" : "no");
        std::printf("port path: %s\n", port_path(loaded).c_str());
        std::printf("card:      %s\n", found == 1 ? "answers at 0x280 (Init() = 1)"
                                                  : "does not answer at 0x280 (Init() = 0)");
    } else if (found != 1) {
        std::fprintf(stderr, "adcread: the card does not answer at 0x280 (Init() = 0)\n  library:   %s\n"
                             "  port path: %s\n", loaded.path.c_str(), port_path(loaded).c_str());
        if (loaded.simulated)
            std::fprintf(stderr, "  The simulated card is silent when MORVANTE_SIM_CARD makes it so, or when it "
                                 "refuses a MORVANTE_SIM_* value (it says which and why, first).\n");
    }
    return found == 1 ? exit_done : exit_no_card;
}

// A program with raised privileges (setcap cap_sys_rawio+ep, setuid) must not
// load code that its user names: that code would run with the right to every
// I/O port, and through /dev/port much more. It loads the installed library.
int keep_to_the_installed_library(Options& o) {
    const char* variable = std::getenv(library_variable);
    const char* refused = !o.library.library.empty() ? "--library"
                          : o.library.simulate      ? "--simulate"
                          : variable && *variable   ? library_variable
                                                    : nullptr;
    if (refused)
        return bad_argument(std::string(refused) + " is refused: adcread runs with raised privileges (file "
                            "capabilities or setuid), so it loads only the installed card library, " +
                            installed_library());
    o.library.library = installed_library();
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int status = parse_options(argc, argv, o); status >= 0)
        return status;
    if (privileged())
        if (const int status = keep_to_the_installed_library(o); status >= 0)
            return status;
    CardLibrary loaded;
    if (o.check)
        return probe(o, loaded, true);
    if (const int status = probe(o, loaded, false))
        return status;
    return record_run(o, loaded);
}
