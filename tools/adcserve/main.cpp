// adcserve: the card as a SCPI instrument on the network (raw TCP, port
// 5025 by default, as LXI instruments are), which any VISA client reads. It
// loads the card library at run time as adcread does (tools/card_library),
// with its privilege rules and its simulated card, and never offers a client
// any port but the card's: the commands read channels, nothing else.
#include "card_library/card_lock.h"
#include "card_library/load.h"
#include "metrics.h"
#include "server.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace morvante::adcserve;
using namespace morvante::card_library;

constexpr int exit_done = 0;
constexpr int exit_failed = 1;
constexpr int exit_no_card = 2;
constexpr int exit_bad_argument = 64;

struct Options {
    std::string listen = "127.0.0.1:5025";
    std::string metrics;       // "" off
    double metrics_interval_s = 1.0;
    Limits limits;
    std::string library;
    bool simulate = false;
    bool share = false;
    std::string config;
};

int bad(const std::string& what) {
    std::fprintf(stderr, "adcserve: %s\nRun 'adcserve --help' for the options.\n", what.c_str());
    return exit_bad_argument;
}

// The listening socket of `address`, said on stderr with the warning that
// anything but loopback deserves.
// `status` is what to exit with where there is none.
Socket open_listener(const std::string& address, const char* what, int& status) {
    std::string host, why;
    int port = 0;
    if (!split_address(address, host, port, why)) {
        status = bad(why);
        return no_socket;
    }
    bool loopback = false;
    const Socket s = listen_on(host, port, loopback, why);
    if (s == no_socket) {
        std::fprintf(stderr, "adcserve: %s\n", why.c_str());
        status = exit_failed;
        return no_socket;
    }
    const bool v6 = host.find(':') != std::string::npos;
    say("adcserve: listening on %s%s%s:%d (%s)", v6 ? "[" : "", host.c_str(), v6 ? "]" : "", port_of(s), what);
    if (!loopback)
        say("adcserve: WARNING: %s is not a loopback address: any host that reaches it can read the card", host.c_str());
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app("adcserve: the A/D card as a SCPI instrument on the network, for any VISA client "
                 "(TCPIP::HOST::5025::SOCKET)", "adcserve");
    app.add_option("--listen", o.listen, "ADDR:PORT to serve SCPI on (default 127.0.0.1:5025; [::1]:5025 for IPv6)")
        ->type_name("ADDR:PORT");
    app.add_option("--max-clients", o.limits.max_clients, "Clients at once (default 8); one more is told why and closed")
        ->check(CLI::Range(1, 1000).description(""))
        ->type_name("N");
    app.add_option("--idle-timeout", o.limits.idle_timeout_s,
                   "Seconds a client may send nothing and take nothing before it is closed (default 300)")
        ->check(CLI::Range(0.1, 1e7).description(""))
        ->type_name("S");
    app.add_option("--metrics", o.metrics, "ADDR:PORT to serve OpenMetrics at /metrics on (off by default)")
        ->type_name("ADDR:PORT");
    app.add_option("--metrics-interval", o.metrics_interval_s, "Seconds between the metrics' readings (default 1)")
        ->check(CLI::Range(0.05, 3600.0).description(""))
        ->type_name("S");
    app.add_option("--config", o.config, "The bench file: channel names, units and scales (or MORVANTE_CONFIG)")
        ->type_name("FILE");
    app.add_option("--library", o.library, "The card library to load, by path")->type_name("PATH");
    app.add_flag("--simulate", o.simulate, "Serve the simulated card (its bench: MORVANTE_SIM_*)");
    app.add_flag("--share", o.share, "Drive the real card without holding it for this process");
    app.set_version_flag("--version", std::string("adcserve ") + ADCSERVE_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        return bad(e.what());
    }

    static Shared shared;
    static std::atomic<int> stop{0};
    shared.stop = &stop;
    shared.version = ADCSERVE_VERSION;
    if (o.config.empty())
        if (const char* variable = std::getenv("MORVANTE_CONFIG"))
            o.config = variable;
    if (!o.config.empty()) {
        std::string why;
        const std::optional<bench::Bench> bench = bench::read_bench(o.config, why);
        if (!bench)
            return bad(why);
        shared.bench = *bench;
    }

    // The card library, as adcread loads it.
    static CardLibrary loaded;
    const Situation here = this_process(o.library, o.simulate);
    const Choice choice = choose(here);
    if (choice.refused != Refused::nothing)
        return bad(std::string(refused_word(choice.refused)) + " is refused: adcserve runs with raised privileges, so "
                   "it loads only the installed card library, " + here.privileged_library);
    std::string why;
    if (!load_card_library(choice, o.simulate, loaded, why)) {
        std::fprintf(stderr, "adcserve: %s\n", why.c_str());
        return exit_no_card;
    }
    shared.simulated = loaded.simulated;
    if (!loaded.simulated && !o.share) {
        morvante::card_library::CardOwner owner;
        if (hold_the_card(owner) == Hold::another) {
            std::fprintf(stderr, "adcserve: the card at 0x280 is held by %s: two programs converting at once spoil "
                                 "each other's readings. Stop it first; --share drives the card anyway.\n",
                         owner_words(owner).c_str());
            return exit_no_card;
        }
    }

    if (!start_network(why)) {
        std::fprintf(stderr, "adcserve: %s\n", why.c_str());
        return exit_failed;
    }
    int status = exit_done;
    const Socket listener = open_listener(o.listen, "SCPI", status);
    if (listener == no_socket)
        return status;
    Socket metrics = no_socket;
    if (!o.metrics.empty() && (metrics = open_listener(o.metrics, "OpenMetrics at /metrics", status)) == no_socket)
        return status;

    static morvante::adcserve::CardOwner card(loaded.api);
    shared.card = &card;
    if (!card.start()) {
        std::fprintf(stderr, "adcserve: the system gives no thread for the card\n");
        return exit_failed;
    }
    const bool found = card.probe();
    say("adcserve: library %s; %s card %s", loaded.path.c_str(), loaded.simulated ? "SIMULATED" : "real",
        found ? "answers at 0x280" : "does NOT answer at 0x280 (readings will have no value; *TST? says 1)");
    if (metrics != no_socket && !start_metrics(metrics, shared, o.metrics_interval_s)) {
        std::fprintf(stderr, "adcserve: the system gives no thread for the metrics\n");
        return exit_failed;
    }
    on_stop(stop);
    serve(listener, shared, o.limits);
    card.stop();
    say("adcserve: stopped (signal %d)", stop.load());
    exit_now(exit_done);
}
