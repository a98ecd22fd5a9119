// The panel: the page (tools/adcserve/panel/, built into the program), the
// chart library it draws with, the server's state, and the live readings as
// server-sent events. panel.cpp's first comment has the state's fields and
// the events' format.
#pragma once

#include "feed.h"
#include "http.h"
#include "instrument.h"

#include <cstddef>
#include <string>
#include <vector>

namespace morvante::adcserve {

// The page's own files, as the build embeds them (panel_files.cpp, written
// by cmake/embed.cmake from tools/adcserve/panel/*; on Windows, the chart
// library's files too).
struct EmbeddedFile {
    const char* name;  // "index.html", "panel.js", ...
    const unsigned char* data;
    std::size_t size;
};
extern const EmbeddedFile embedded_files[];
extern const std::size_t embedded_file_count;

// Adds GET /, the page's files, /dygraph.min.js and .css, /api/state and
// /api/stream. `recordings`: whether the server offers them (the page shows
// its recordings section only then). `shared` and `feed` live as long as
// the process.
void add_panel_routes(http::Server& server, const Shared& shared, Feed& feed, bool recordings);

// ---- Parts, for the tests ---------------------------------------------------------

// "answering", "not answering" or "held by another program".
struct CardState {
    std::string word;
    std::string holder;  // who holds it, where known and held by another
    std::string why;     // why not answering, in a sentence; "" otherwise
};

// The card's state for /api/state, at once: what the converter last saw of
// it (Converter::seen), never a wait for the card. Where the converter has
// seen nothing for `look_again_s` and serves nothing now (no page streams,
// no client reads), it is given a probe that nobody waits for, whose answer
// the next state request tells.
CardState card_state(const Shared& shared);

// The words for what the converter saw, at its `now_s`.
CardState card_state_of(const Converter::Seen& seen);

// A state request with nothing seen for this long queues a probe: the next
// page's look, two seconds on, then tells the card's state as of then.
constexpr double look_again_s = 2.0;

// /api/state's body.
std::string state_json(const Shared& shared, const Feed& feed, const CardState& card, bool recordings);

// One "readings" event: `readings`, the first of them index `first`.
std::string readings_event(long long first, const std::vector<FeedReading>& readings, const bench::Bench& bench);

// A number as JSON has it: nine significant digits, null where not finite.
std::string json_number(double value);

// /api/stream: the stream of one page, until it goes, the server stops or
// it falls out of the feed's ring (then a "dropped" event says why).
// `batch_s`: the time between events. The route's share (http.h,
// most_streams) bounds the pages that stream at once.
void stream_readings(const Shared& shared, Feed& feed, http::Reply& reply, double batch_s);

// Readings an event holds at most: a stream that is behind catches up in
// several events sent back to back.
constexpr std::size_t most_in_an_event = 5000;

// The time between a stream's events: 25 a second, a few frames of the
// screen each, so that the chart moves smoothly.
constexpr double batch_interval_s = 0.04;

// With no reading to send for this long, a stream sends a comment, so that
// a page that has gone is noticed and a proxy keeps the connection.
constexpr double keep_alive_every_s = 5;

}  // namespace morvante::adcserve
