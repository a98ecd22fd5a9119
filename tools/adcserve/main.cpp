// adcserve: the card as a SCPI instrument on the network (raw TCP, port
// 5025 by default, as LXI instruments are), which any VISA client reads. It
// opens the card as adcread does (card_library/open.h: the library looked up
// and loaded with its privilege rules and its simulated card, the real card
// held), and never offers a client any port but the card's: the commands
// read channels, nothing else. Beside it, the HTTP side (http.h, port 8025
// on loopback by default) serves /metrics and the routes added to it.
#include "card_library/open.h"
#include "common/exit_status.h"
#include "common/facts.h"
#include "common/option_number.h"
#include "common/stop.h"
#include "common/text.h"
#include "feed.h"
#include "http.h"
#include "http_request.h"
#include "panel.h"
#include "metrics.h"
#include "recordings.h"
#include "server.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace morvante;
using namespace morvante::adcserve;

struct Options {
    std::string listen = "127.0.0.1:5025";
    std::string metrics;  // "" off
    std::string http = "127.0.0.1:8025";  // "off": none
    std::string http_token_file;
    std::vector<std::string> http_hosts;  // --http-host, each a DNS name
    double http_request_within_s = http::request_within_s;
    double metrics_interval_s = 1.0;
    double panel_rate_hz = morvante::facts::default_panel_rate;
    Limits limits;
    card_library::CardAsk card{"adcserve", "", false, false};
    std::string config;
    std::string recordings;  // "" the default folder (default_folder)
};

int bad(const std::string& what) {
    std::fprintf(stderr, "adcserve: %s\nRun 'adcserve --help' for the options.\n", what.c_str());
    return exit_status::bad_argument;
}

// A number option's check: the tools' one reading of a number
// (common/option_number.h), from `low` to `high`; a text that is none is
// refused with the bounds.
CLI::Validator number_in(double low, double high, bool whole, const char* what = "seconds") {
    const std::string refusal =
        text::fill(whole ? std::string(" is not a whole number from {low} to {high}")
                         : std::string(" is not a number of ") + what + " from {low} to {high}",
                   {{"low", low}, {"high", high}});
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double value = 0;
            return options::read_number(text, {low, high, whole}, value) ? std::string() : text + refusal;
        },
        "", "");
}

// `help` with the option's bounds, {low} and {high}, filled in from the facts.
std::string with_bounds(const char* help, double low, double high) {
    return text::fill(help, {{"low", low}, {"high", high}});
}

// A number option, its bounds in its help and in its check: a whole
// number where `value` is one.
template <class Number>
CLI::Option* number_option(CLI::App& app, const char* name, const char* type, Number& value, const char* help,
                           double low, double high, const char* what = "seconds") {
    constexpr bool whole = std::is_integral_v<Number>;
    return app.add_option(name, value, with_bounds(help, low, high))
        ->check(number_in(low, high, whole, what))
        ->type_name(type);
}

// The SCPI port: where, how many clients, how long one may idle.
void add_scpi_options(CLI::App& app, Options& o) {
    using namespace facts;
    app.add_option("--listen", o.listen, "ADDR:PORT to serve SCPI on (default 127.0.0.1:5025; [::1]:5025 for IPv6)")
        ->type_name("ADDR:PORT");
    number_option(app, "--max-clients", "N", o.limits.max_clients,
                  "Clients at once, {low} to {high} (default 8); one more is told why and closed", 1, most_clients);
    number_option(app, "--idle-timeout", "S", o.limits.idle_timeout_s,
                  "Seconds a client may finish no line and take no answer before it is closed, and a line may take "
                  "from its first byte, {low} to {high} (default 300)",
                  shortest_idle_timeout_s, longest_idle_timeout_s);
}

// An --http-host name: a DNS name as the Host header gives one.
CLI::Validator dns_name_check() {
    return CLI::Validator(
        [](std::string& name) -> std::string {
            return http::dns_name(name)
                       ? std::string()
                       : text::clean_line(name, 300) + " is not a DNS name: labels of 1 to 63 letters, digits and '-' (not first or last) "
                                "between dots, 253 bytes at most, the last label not all digits; an international "
                                "name in its xn-- form, as IDNA writes it (xn--bcher-kva.example)";
        },
        "", "");
}

// The HTTP side: where, the names it answers to, its token, its requests' time.
void add_http_options(CLI::App& app, Options& o) {
    app.add_option("--http", o.http,
                   "ADDR:PORT to serve HTTP on: the panel and /metrics (default 127.0.0.1:8025), or 'off'")
        ->type_name("ADDR:PORT|off");
    app.add_option("--http-host", o.http_hosts,
                   "A name the --http port (the panel, the recordings, /metrics) also answers to, besides "
                   "addresses, localhost and the machine's own names (a DNS alias the lab gives the PC); repeatable")
        ->check(dns_name_check())
        ->expected(1)
        ->take_all()
        ->allow_extra_args(false)
        ->type_name("NAME");
    app.add_option("--http-token-file", o.http_token_file,
                   with_bounds("The HTTP side's token, the first line of FILE ({low} to {high} visible characters), "
                               "instead of a random one made at each start", http::shortest_token, http::longest_token))
        ->type_name("FILE");
    number_option(app, "--http-request-timeout", "S", o.http_request_within_s,
                  "Seconds an HTTP request may take from its first byte to its last (then 408), and a new connection "
                  "may wait for its first byte, {low} to {high} (default 10)",
                  http::shortest_request_within_s, http::longest_request_within_s);
}

// /metrics on a port of its own, and its readings; the panel's readings and
// the recordings' folder.
void add_metrics_and_panel_options(CLI::App& app, Options& o) {
    using namespace facts;
    app.add_option("--metrics", o.metrics,
                   "ADDR:PORT to serve OpenMetrics at /metrics on, alone (off by default; --http serves it too)")
        ->type_name("ADDR:PORT");
    number_option(app, "--metrics-interval", "S", o.metrics_interval_s,
                  "Seconds between the metrics' readings, {low} to {high} (default 1)", shortest_metrics_interval_s,
                  longest_metrics_interval_s);
    app.add_option("--panel-rate", o.panel_rate_hz,
                   text::fill("Readings a second of both channels for the panel's pages, {low} to {high} "
                              "(default {default}), taken only while a page is open",
                              {{"low", least_panel_rate}, {"high", most_panel_rate}, {"default", default_panel_rate}}))
        ->check(number_in(least_panel_rate, most_panel_rate, false, "readings a second"))
        ->type_name("HZ");
    app.add_option("--recordings", o.recordings,
                   "The folder the panel's recordings go into (default: $STATE_DIRECTORY under systemd, else "
                   "$XDG_STATE_HOME/adcserve/recordings or ~/.local/state/adcserve/recordings; on Windows "
                   "%LOCALAPPDATA%\\adcserve\\recordings)")
        ->type_name("DIR");
}

// The card: the bench file, the library, the simulated card, sharing.
void add_card_options(CLI::App& app, Options& o) {
    app.add_option("--config", o.config,
                   std::string("The bench file: channel names, units and scales (or ") + facts::config_variable + ")")
        ->type_name("FILE");
    auto* library = app.add_option("--library", o.card.library, "The card library to load, by path")->type_name("PATH");
    app.add_flag("--simulate", o.card.simulate, "Serve the simulated card (it reads MORVANTE_SIM_*)")->excludes(library);
    app.add_flag("--share", o.card.share, "Drive the real card without holding it for this process");
}

// Parses the command line into `o`, the options group by group, in the
// order --help shows them; the status to exit with at once, where there is
// one (--help, --version, a bad argument).
std::optional<int> parse_options(int argc, char** argv, Options& o) {
    CLI::App app("adcserve: the A/D card as a SCPI instrument on the network, for any VISA client "
                 "(TCPIP::HOST::5025::SOCKET), and on HTTP: a live panel for any browser, recordings on the server, "
                 "/metrics for Prometheus", "adcserve");
    add_scpi_options(app, o);
    add_http_options(app, o);
    add_metrics_and_panel_options(app, o);
    add_card_options(app, o);
    app.set_version_flag("--version", std::string("adcserve ") + ADCSERVE_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        return bad(text::option_refusal(e.what()));
    }
    return std::nullopt;
}

// The bench file --config (or the variable) names, into `shared`.
std::optional<int> read_the_bench(const std::string& path, Shared& shared) {
    std::string why;
    if (bench::read_configured_bench(path, shared.bench, why))
        return std::nullopt;
    return bad(why);
}

// The token in `path`'s first line (a line end and the blanks around it
// dropped): at least `shortest_token` characters, each visible ASCII, so
// that it travels in a header as it is.
std::optional<int> read_token_file(const std::string& path, std::string& token) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return bad("--http-token-file " + path + ": cannot be read");
    // An empty file gives an empty token, refused below; a folder, no read.
    if (!std::getline(file, token) && !file.eof())
        return bad("--http-token-file " + path + ": cannot be read");
    const std::size_t first = token.find_first_not_of(" \t\r"), last = token.find_last_not_of(" \t\r");
    token = first == std::string::npos ? std::string() : token.substr(first, last - first + 1);
    using http::longest_token, http::shortest_token;
    if (token.size() < shortest_token || token.size() > longest_token)
        return bad(text::fill("--http-token-file {path}: its first line holds {size} characters; a token is {low} to "
                              "{high}", {{"path", path}, {"size", static_cast<double>(token.size())},
                                          {"low", static_cast<double>(shortest_token)},
                                          {"high", static_cast<double>(longest_token)}}));
    for (char ch : token)
        if (ch <= ' ' || ch > '~')
            return bad("--http-token-file " + path + ": a token is visible ASCII characters, without blanks");
    return std::nullopt;
}

// The listening socket of `address`, said on stderr with the warning that
// anything but loopback deserves; `status` is what to exit with where there
// is none; `shown`, where given, the address as said ("127.0.0.1:8025",
// "[::1]:8025", with the port a port 0 took).
Socket open_listener(const std::string& address, const char* what, int& status, std::string* shown = nullptr) {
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
        status = exit_status::failed;
        return no_socket;
    }
    const bool v6 = host.find(':') != std::string::npos;
    const std::string where = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port_of(s));
    say("adcserve: listening on %s (%s)", where.c_str(), what);
    if (shown)
        *shown = where;
    if (!loopback)
        say("adcserve: WARNING: %s is not a loopback address: any host that reaches it can read the card", host.c_str());
    return s;
}

int failed(const char* what) {
    std::fprintf(stderr, "adcserve: %s\n", what);
    return exit_status::failed;
}

// The sockets adcserve listens on, and what the HTTP side serves with.
struct Listeners {
    Socket scpi = no_socket;
    Socket http = no_socket;     // --http, unless off
    Socket metrics = no_socket;  // --metrics, where given
    std::string http_address;    // as said
    std::string token;
    bool token_from_file = false;
};

// The recordings, where the HTTP side serves them: ended with the server.
Recordings* the_recordings = nullptr;

// The recordings' folder, made where missing, and their routes; where it
// cannot be made, one line says so and the panel goes on without them.
void add_recordings(http::Server& server, const Options& o, const card_library::CardLibrary& loaded,
                    const Shared& shared) {
    static Recordings recordings({o.recordings.empty() ? default_folder() : o.recordings, o.config, &loaded,
                                  shared.card});
    if (recordings.enabled())
        say("adcserve: recordings in %s", recordings.folder().c_str());
    else
        say("adcserve: recordings are off: %s", recordings.off_why().c_str());
    add_recording_routes(server, recordings);
    the_recordings = &recordings;
}

// The HTTP side: the panel and /metrics on --http, /metrics on --metrics,
// the panel's URL said. Null where neither is served.
http::Server* start_http(const Options& o, const Listeners& l, const card_library::CardLibrary& loaded,
                         const Shared& shared, Feed& feed) {
    if (l.http == no_socket && l.metrics == no_socket)
        return nullptr;
    static http::Server server(l.token, shared.stop, o.http_request_within_s);
    server.answer_to(o.http_hosts);
    if (l.http != no_socket)
        add_recordings(server, o, loaded, shared);
    add_panel_routes(server, shared, feed, the_recordings && the_recordings->enabled());
    if (!serve_metrics(server, shared, o.metrics_interval_s, l.metrics != no_socket))
        host::exit_now(failed("the system gives no thread for the metrics"));
    if (l.http != no_socket && !server.serve(l.http))
        host::exit_now(failed("the system gives no thread for the HTTP side"));
    if (l.metrics != no_socket && !server.serve(l.metrics, {"/metrics"}))
        host::exit_now(failed("the system gives no thread for the metrics"));
    // The token travels in the URL's fragment, which a browser never sends,
    // and so never reaches a log. One read from a file is not said: the
    // log (the journal) is no place for a secret kept elsewhere.
    if (l.http != no_socket) {
        std::string names;
        for (const std::string& name : server.names())
            if (!http::under_localhost(name))  // said as localhost
                names += (names.empty() ? "" : ", ") + name;
        say("adcserve: the panel answers to addresses, localhost%s%s", names.empty() ? "" : " and ", names.c_str());
    }
    if (l.http != no_socket && l.token_from_file)
        say("adcserve: panel at http://%s/ (the token: the first line of %s)", l.http_address.c_str(),
            o.http_token_file.c_str());
    else if (l.http != no_socket)
        say("adcserve: panel at http://%s/#token=%s", l.http_address.c_str(), l.token.c_str());
    return &server;
}

// Serves until a stop is heard: the converter's thread, its probe, the
// HTTP side, the clients.
[[noreturn]] void serve_until_stopped(const Options& o, const Listeners& l, const card_library::CardLibrary& loaded,
                                      Shared& shared) {
    static host::StopRequests stop;
    shared.stop = &stop.count;
    static Converter card(loaded.api);
    shared.card = &card;
    if (!card.start())
        host::exit_now(failed("the system gives no thread for the card"));
    static Feed feed(&card, &stop.count, o.panel_rate_hz);
    if (!feed.start())
        host::exit_now(failed("the system gives no thread for the panel's readings"));
    const bool found = card.probe();
    say("adcserve: library %s; %s card %s", loaded.path.c_str(), loaded.simulated ? "SIMULATED" : "real",
        found ? "answers at 0x280" : "does NOT answer at 0x280 (readings will have no value; *TST? says 1)");
    // After the probe, which the card's first readings follow.
    http::Server* http_side = start_http(o, l, loaded, shared, feed);
    host::on_stop(stop, nullptr);
    serve(l.scpi, shared, o.limits);
    // A recording ends with its summary within 5 s, before the card gives no
    // more readings; where the card holds its reading up, the converter is
    // stopped early (the SCPI and HTTP sides, which saw the stop, are
    // closing: whoever still waits is answered at once), and one it cannot
    // end whole is said in the log and in its file.
    if (the_recordings)
        the_recordings->end_with_the_server(std::string("adcserve's stop (") + host::stop_name(stop.first.load()) + ")",
                                            5);
    // The HTTP side saw the stop as the SCPI side did: its connections are
    // closed by now, or within half a second.
    if (http_side)
        http_side->stopped_within(0.5);
    card.stop();
    say("adcserve: stopped (signal %d)", host::signal_number(stop.first.load()));
    host::exit_now(exit_status::done);
}

// The listening sockets, each said as it opens; the status to exit with
// where one cannot be had.
std::optional<int> open_listeners(const Options& o, Listeners& l) {
    std::string why;
    if (!start_network(why))
        return failed(why.c_str());
    int status = exit_status::done;
    if ((l.scpi = open_listener(o.listen, "SCPI", status)) == no_socket)
        return status;
    if (o.http != "off" && (l.http = open_listener(o.http, "HTTP", status, &l.http_address)) == no_socket)
        return status;
    if (!o.metrics.empty() && (l.metrics = open_listener(o.metrics, "OpenMetrics at /metrics", status)) == no_socket)
        return status;
    if (!l.token_from_file && (l.http != no_socket || l.metrics != no_socket) && !http::make_token(l.token, why))
        return failed(why.c_str());
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    static Options o;
    if (const std::optional<int> status = parse_options(argc, argv, o))
        return *status;
    static Shared shared;
    shared.version = ADCSERVE_VERSION;
    if (const std::optional<int> status = read_the_bench(o.config, shared))
        return *status;
    static Listeners l;
    if (!o.http_token_file.empty()) {
        if (const std::optional<int> status = read_token_file(o.http_token_file, l.token))
            return *status;
        l.token_from_file = true;
    }
    static card_library::CardLibrary loaded;
    const card_library::Refusal refusal = card_library::open_card(o.card, loaded);
    if (refusal.status == exit_status::bad_argument)
        return bad(refusal.why);
    if (refusal.status) {
        std::fprintf(stderr, "adcserve: %s\n", refusal.why.c_str());
        return refusal.status;
    }
    shared.simulated = loaded.simulated;

    if (const std::optional<int> status = open_listeners(o, l))
        return *status;
    serve_until_stopped(o, l, loaded, shared);
}
