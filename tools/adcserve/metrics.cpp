#include "metrics.h"

#include "bench_file/scale.h"
#include "common/text.h"
#include "server.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace morvante::adcserve {

namespace {

std::string label(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// A sample's value: nine digits, as every reading is written; NaN as the
// exposition formats spell it.
std::string sample(double value) { return std::isnan(value) ? "NaN" : text::nine_digits(value); }

struct Metrics {
    const Shared* shared = nullptr;
    Socket listener = no_socket;
    double interval_s = 1;
    std::string host;
    host::Mutex lock;
    Latest latest;
    std::atomic<int> serving{0};  // requests being served, each on its thread
};

void sampler_main(void* p) {
    Metrics& m = *static_cast<Metrics*>(p);
    const int channels[2] = {0, 1};
    const double start = host::now_s();
    for (long long k = 0; !*m.shared->stop; ++k) {
        // Reading k at start + k x interval; those whose time passed while
        // the card was busy with the clients are skipped, not taken in a burst.
        const double due = start + static_cast<double>(k) * m.interval_s;
        if (host::now_s() - due > m.interval_s)
            continue;
        for (const host::Deadline wait(due - host::now_s()); !wait.passed() && !*m.shared->stop;)
            host::sleep_s(wait.step_s(0.1));
        float volts[2];
        m.shared->card->read(channels, 2, metrics_count, volts);
        host::Locked hold(m.lock);
        for (int c = 0; c < 2; ++c) {
            m.latest.volts[c] = volts[c];
            ++m.latest.readings[c];
            m.latest.without_value[c] += std::isnan(volts[c]);
        }
    }
}

std::string response(const std::string& request, Metrics& m) {
    const bool metrics = request.rfind("GET /metrics ", 0) == 0 || request.rfind("GET /metrics?", 0) == 0;
    // Prometheus asks for OpenMetrics in its Accept header; header names are
    // any case, the media type is not.
    const bool openmetrics = request.find("application/openmetrics-text") != std::string::npos;
    std::string status = "200 OK", body;
    std::string type = openmetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                   : "text/plain; version=0.0.4; charset=utf-8";
    if (metrics) {
        Latest latest;
        {
            host::Locked hold(m.lock);
            latest = m.latest;
        }
        body = metrics_page(latest, *m.shared, m.host, openmetrics);
    } else if (request.rfind("GET / ", 0) == 0) {
        type = "text/plain; charset=utf-8";
        body = "adcserve: the card's readings are at /metrics\n";
    } else {
        status = "404 Not Found";
        type = "text/plain; charset=utf-8";
        body = "adcserve serves GET /metrics, and nothing else\n";
    }
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Requests served at once, each on a thread of its own: a scrape is one
// short GET, but a browser's pre-connection or a port scanner opens a
// connection and sends nothing, and one request at a time let four such
// hold a scrape up for 8 s, past Prometheus's time-out (as short as its
// interval, 1 s in the docs' example). Past this many, a connection is
// closed at once.
constexpr int most_served_at_once = 16;

struct Request {
    Metrics* m;
    Socket s;
};

void request_main(void* p) {
    Request* r = static_cast<Request*>(p);
    // Each request is given at most two seconds and 8 KiB.
    std::string request;
    char chunk[2048];
    const host::Deadline deadline(2.0);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192 && !deadline.passed()) {
        bool readable = false, writable = false;
        wait_socket(r->s, false, deadline.left_s(), readable, writable);
        if (!readable)
            continue;
        const long n = receive_some(r->s, chunk, sizeof chunk);
        if (n < 0)
            break;
        request.append(chunk, static_cast<std::size_t>(n));
    }
    send_within(r->s, response(request, *r->m), 2.0);
    close_socket(r->s);
    --r->m->serving;
    delete r;
}

void http_main(void* p) {
    Metrics& m = *static_cast<Metrics*>(p);
    while (!*m.shared->stop) {
        std::string peer;
        const Socket s = accept_within(m.listener, 0.2, peer);
        if (s == no_socket)
            continue;
        if (m.serving >= most_served_at_once) {
            close_socket(s);
            continue;
        }
        ++m.serving;
        Request* r = new Request{&m, s};
        if (!host::start_thread(request_main, r)) {
            --m.serving;
            close_socket(s);
            delete r;
        }
    }
}

}  // namespace

std::string metrics_page(const Latest& latest, const Shared& shared, const std::string& host, bool openmetrics) {
    std::string labels[2];
    for (int c = 0; c < 2; ++c)
        labels[c] = "host=\"" + label(host) + "\",card=\"" + (shared.simulated ? "simulated" : "real") +
                    "\",channel=\"" + std::to_string(c) + "\",name=\"" + label(shared.bench.channels[c].name) + "\"";
    // A counter's family is named without _total in OpenMetrics, with it in
    // the text format; only OpenMetrics has UNIT and # EOF.
    const std::string total = openmetrics ? "" : "_total";
    std::string page = "# TYPE morvante_channel_volts gauge\n";
    if (openmetrics)
        page += "# UNIT morvante_channel_volts volts\n";
    page += "# HELP morvante_channel_volts The channel's latest reading: the mean of " + std::to_string(metrics_count) +
            " conversions, in volts.\n";
    for (int c = 0; c < 2; ++c)
        page += "morvante_channel_volts{" + labels[c] + "} " + sample(latest.readings[c] ? latest.volts[c] : NAN) + "\n";
    bool scaled = false;
    for (const bench::Channel& c : shared.bench.channels)
        scaled = scaled || c.scaled();
    if (scaled) {
        page += "# TYPE morvante_channel_value gauge\n"
                "# HELP morvante_channel_value The channel's latest reading in the unit of its scale (bench file).\n";
        for (int c = 0; c < 2; ++c) {
            const bench::Channel& b = shared.bench.channels[c];
            if (!b.scaled())
                continue;
            const double value = latest.readings[c] && !std::isnan(latest.volts[c])
                                     ? bench::value_of(b.scale, static_cast<double>(latest.volts[c]))
                                     : NAN;
            page += "morvante_channel_value{" + labels[c] + ",unit=\"" + label(b.unit) + "\"} " + sample(value) + "\n";
        }
    }
    page += "# TYPE morvante_readings" + total + " counter\n"
            "# HELP morvante_readings" + total + " Readings of the channel taken for these metrics.\n";
    for (int c = 0; c < 2; ++c)
        page += "morvante_readings_total{" + labels[c] + "} " + std::to_string(latest.readings[c]) + "\n";
    page += "# TYPE morvante_readings_without_value" + total + " counter\n"
            "# HELP morvante_readings_without_value" + total + " Readings of the channel without a value: its conversions timed "
            "out.\n";
    for (int c = 0; c < 2; ++c)
        page += "morvante_readings_without_value_total{" + labels[c] + "} " +
                std::to_string(latest.without_value[c]) + "\n";
    return openmetrics ? page + "# EOF\n" : page;
}

bool start_metrics(Socket listener, const Shared& shared, double interval_s) {
    Metrics* m = new Metrics;  // for the life of the process
    m->shared = &shared;
    m->listener = listener;
    m->interval_s = interval_s;
    m->host = host_name();
    return host::start_thread(sampler_main, m) && host::start_thread(http_main, m);
}

}  // namespace morvante::adcserve
