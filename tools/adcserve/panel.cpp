// The panel's routes. What the page, the browser test and the docs rely on:
//
// GET /api/state  (application/json)
//   {"version": "1.4.0", "simulated": true,
//    "card": "answering" | "not answering" | "held by another program",
//    "holder": "adcread (process 1234)"        only where held by another and known
//    "card_why": "a reading begun 14 s ago has not ended (...)"   only where not answering
//    "rate": 100,            the panel's readings a second (--panel-rate)
//    "count": 10,            conversions each of them averages
//    "keep_s": 60,           seconds of readings the server keeps for a stream that lags
//    "recordings": true,     whether the server offers recordings (/api/recordings)
//    "channels": [{"channel": 0, "name": "pressure", "unit": "bar", "scale": "table"}, ...]}
//   "unit" is "V" and "scale" null for a channel that has no scale; "scale"
//   is otherwise "linear", "map", "polynomial" or "table".
//   Answered at once, whatever the card does: "card" is what the card's
//   converter last saw (card_state in panel_routes.cpp), never a wait for it.
//
// GET /api/stream  (text/event-stream), events in this order:
//   event: hello      data: {"first": N, "epoch_ms": 1765658712345.1, "rate": 100, "count": 10}
//       once: N is the index of the first reading to come; a reading's time
//       t, when the card began it, is seconds since epoch_ms (the system's
//       clock, ms since 1970).
//   event: readings   data: {"first": N, "t": [t0, t1, ...],
//                            "volts": [[ch0...], [ch1...]], "values": [[ch0...] | null, [ch1...] | null]}
//       about 25 a second while there are readings; every reading once, in
//       order: an event's first is the previous event's first plus its
//       length. volts: null where a reading has no value. values: in the
//       channel's unit through its scale, null for a channel without a
//       scale; an entry null where the reading has no value, the text
//       "outside" where it has volts but the scale gives no value for them
//       (past a table's ends). Numbers have nine significant digits (t:
//       microseconds); none is NaN or infinite.
//   event: dropped    data: {"why": "..."}
//       the last: the page fell out of the ring (it took its readings
//       slower than they came), and the server closed its stream.
//   ": keep-alive" comment lines where no reading came for 5 s.
#include "panel.h"

#include "bench_file/scale.h"
#include "common/text.h"

#include <cmath>
#include <cstdio>
#include <memory>

namespace morvante::adcserve {

namespace {

using text::json_string;

const char* scale_name(bench::Scale::Kind kind) {
    switch (kind) {
    case bench::Scale::Kind::linear: return "\"linear\"";
    case bench::Scale::Kind::map: return "\"map\"";
    case bench::Scale::Kind::polynomial: return "\"polynomial\"";
    case bench::Scale::Kind::table: return "\"table\"";
    case bench::Scale::Kind::none: break;
    }
    return "null";
}

// A reading's value on channel `c`: null without volts, "outside" where the
// scale gives none for its volts.
std::string value_entry(const bench::Channel& c, float volts) {
    if (!std::isfinite(volts))
        return "null";
    const double value = bench::value_of(c.scale, static_cast<double>(volts));
    return std::isfinite(value) ? json_number(value) : "\"outside\"";
}

}  // namespace

std::string json_number(double value) {
    if (!std::isfinite(value))
        return "null";
    return text::nine_digits(value);
}

std::string state_json(const Shared& shared, const Feed& feed, const CardState& card, bool recordings) {
    std::string out = "{\"version\": " + json_string(shared.version) +
                      ", \"simulated\": " + (shared.simulated ? "true" : "false") + ", \"card\": " + json_string(card.word);
    if (!card.holder.empty())
        out += ", \"holder\": " + json_string(card.holder);
    if (!card.why.empty())
        out += ", \"card_why\": " + json_string(card.why);
    out += ", \"rate\": " + json_number(feed.rate_hz()) + ", \"count\": " + std::to_string(feed.count()) +
           ", \"keep_s\": " + json_number(feed.keep_s()) + ", \"recordings\": " + (recordings ? "true" : "false") +
           ", \"channels\": [";
    for (int c = 0; c < 2; ++c) {
        const bench::Channel& ch = shared.bench.channels[c];
        out += std::string(c ? ", " : "") + "{\"channel\": " + std::to_string(c) + ", \"name\": " + json_string(ch.name) +
               ", \"unit\": " + json_string(ch.scaled() ? ch.unit : "V") + ", \"scale\": " + scale_name(ch.scale.kind) + "}";
    }
    return out + "]}";
}

std::string readings_event(long long first, const std::vector<FeedReading>& readings, const bench::Bench& bench) {
    std::string out = "event: readings\ndata: {\"first\": " + std::to_string(first) + ", \"t\": [";
    out.reserve(readings.size() * 48 + 64);
    char t[32];
    for (std::size_t i = 0; i < readings.size(); ++i) {
        std::snprintf(t, sizeof t, i ? ",%.6f" : "%.6f", readings[i].t_s);
        out += t;
    }
    out += "], \"volts\": [";
    for (int c = 0; c < 2; ++c) {
        out += c ? "], [" : "[";
        for (std::size_t i = 0; i < readings.size(); ++i) {
            if (i)
                out += ',';
            out += json_number(static_cast<double>(readings[i].volts[c]));
        }
    }
    out += "]], \"values\": [";
    for (int c = 0; c < 2; ++c) {
        const bench::Channel& ch = bench.channels[c];
        out += c ? ", " : "";
        if (!ch.scaled()) {
            out += "null";
            continue;
        }
        out += '[';
        for (std::size_t i = 0; i < readings.size(); ++i) {
            if (i)
                out += ',';
            out += value_entry(ch, readings[i].volts[c]);
        }
        out += ']';
    }
    return out + "]}\n\n";
}

void stream_readings(const Shared& shared, Feed& feed, http::Reply& reply, double batch_s) {
    long long next = feed.join();
    // Leaves the feed however the stream ends.
    const std::unique_ptr<Feed, void (*)(Feed*)> joined(&feed, [](Feed* f) { f->leave(); });
    if (!reply.begin(200, "text/event-stream; charset=utf-8", {{"X-Accel-Buffering", "no"}}))
        return;
    char hello[200];
    std::snprintf(hello, sizeof hello,
                  "retry: 3000\nevent: hello\ndata: {\"first\": %lld, \"epoch_ms\": %.1f, \"rate\": %s, \"count\": %d}\n\n",
                  next, feed.epoch_ms(), json_number(feed.rate_hz()).c_str(), feed.count());
    if (!reply.send(hello))
        return;
    std::vector<FeedReading> batch;
    double last_sent_s = host::now_s();
    while (!reply.ended() && !(shared.stop && *shared.stop)) {
        batch.clear();
        const long long first = next;
        if (feed.take(next, most_in_an_event, batch) == Feed::Take::fell_behind) {
            const std::string why =
                text::fill("this page fell more than {keep:g} s behind the readings (it took them slower than they "
                           "came), so the server stopped its stream; it takes them again from now on reconnecting",
                           {{"keep", feed.keep_s()}});
            reply.send("event: dropped\ndata: {\"why\": " + json_string(why) + "}\n\n");
            return;
        }
        if (!batch.empty()) {
            if (!reply.send(readings_event(first, batch, shared.bench)))
                return;
            last_sent_s = host::now_s();
            if (batch.size() == most_in_an_event)
                continue;  // more are waiting: at once
        } else if (host::now_s() - last_sent_s > keep_alive_every_s) {
            if (!reply.send(": keep-alive\n\n"))
                return;
            last_sent_s = host::now_s();
        }
        host::sleep_s(batch_s);
    }
}

}  // namespace morvante::adcserve
