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
    double interval_s = 1;
    std::string host;
    host::Mutex lock;
    Latest latest;
    bool sampling = false;  // under `lock`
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

// The sampler, once: a server that nobody scrapes reads the card for its
// SCPI clients only. False where the system gives no thread.
bool start_sampler(Metrics& m) {
    host::Locked hold(m.lock);
    if (!m.sampling)
        m.sampling = host::start_thread(sampler_main, &m);
    return m.sampling;
}

// The page for one scrape. Prometheus asks for OpenMetrics in its Accept
// header; the media type is not of any case.
void scrape(Metrics& m, const http::Request& request, http::Reply& reply) {
    start_sampler(m);
    const std::string* accept = request.header("accept");
    const bool openmetrics = accept && accept->find("application/openmetrics-text") != std::string::npos;
    Latest latest;
    {
        host::Locked hold(m.lock);
        latest = m.latest;
    }
    reply.answer(200,
                 openmetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                             : "text/plain; version=0.0.4; charset=utf-8",
                 metrics_page(latest, *m.shared, m.host, openmetrics));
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

bool serve_metrics(http::Server& server, const Shared& shared, double interval_s, bool sample_at_once) {
    Metrics* m = new Metrics;  // for the life of the process
    m->shared = &shared;
    m->interval_s = interval_s;
    m->host = host_name();
    server.add(http::Route{"GET", "/metrics", false, false,
                           [m](const http::Request& request, http::Reply& reply) { scrape(*m, request, reply); }});
    return !sample_at_once || start_sampler(*m);
}

}  // namespace morvante::adcserve
