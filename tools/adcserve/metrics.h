// /metrics: the channels' latest readings over HTTP, on the HTTP side
// (--http) and on --metrics's port, in the OpenMetrics text format that
// Prometheus scrapes. The readings are the
// server's own, taken through the card's owner on their own schedule
// (--metrics-interval), so that a scrape never waits for the card and never
// holds up a SCPI client.
#pragma once

#include "http.h"
#include "instrument.h"

#include <string>

namespace morvante::adcserve {

// Conversions per metrics reading, as adcread's default.
constexpr int metrics_count = 10;

struct Latest {
    float volts[2];
    long long readings[2] = {0, 0};
    long long without_value[2] = {0, 0};
};

// The page, for `host`, from `latest`: in OpenMetrics 1.0, or, for a client
// that does not ask for it (curl, promtool), in Prometheus's text format
// 0.0.4, which differs in how it names counters and in its end.
std::string metrics_page(const Latest& latest, const Shared& shared, const std::string& host, bool openmetrics);

// Adds /metrics to `server`. Its readings start with the first scrape, or
// at once with `sample_at_once` (--metrics asks for them), so that the first
// scrape already has some. False where the system gives no thread.
bool serve_metrics(http::Server& server, const Shared& shared, double interval_s, bool sample_at_once);

}  // namespace morvante::adcserve
