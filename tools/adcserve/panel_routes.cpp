// The panel's routes: the page's files, the chart library, the state and the
// stream (panel.cpp has their formats).
#include "panel.h"

#include "card_library/card_lock.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace morvante::adcserve {

namespace {

// ---- The page's files ------------------------------------------------------------

struct StaticFile {
    std::string path;  // "/", "/panel.js"
    std::string type;
    std::string body;
    std::string etag;
};

// FNV-1a over the bytes: a file's ETag, so that a browser asks again each
// time (no-cache) and is answered 304 while the file is the same.
std::string etag_of(const std::string& body) {
    unsigned long long h = 1469598103934665603ULL;
    for (const char c : body) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", h);
    return text;
}

const char* type_of(const std::string& name) {
    const auto ends = [&](const char* e) {
        const std::string end = e;
        return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js"))
        return "text/javascript; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    return "application/octet-stream";
}

void answer_file(const StaticFile& f, const http::Request& request, http::Reply& reply) {
    const http::Headers headers{{"Cache-Control", "no-cache"}, {"ETag", f.etag}};
    if (http::none_match_names(request, f.etag))
        reply.answer(304, f.type, "", headers);
    else
        reply.answer(200, f.type, f.body, headers);
}

#ifdef MORVANTE_DYGRAPHS_DIR
// The chart library, read where Debian's libjs-dygraphs puts it, at each
// request (an upgrade of the package is served at once).
void answer_dygraphs(const std::string& name, const http::Request& request, http::Reply& reply) {
    const std::string path = std::string(MORVANTE_DYGRAPHS_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    if (!in || body.str().empty()) {
        reply.answer(404, "text/plain; charset=utf-8",
                     "adcserve: the chart library " + path + " cannot be read: install the package libjs-dygraphs\n");
        return;
    }
    answer_file({"/" + name, type_of(name), body.str(), etag_of(body.str())}, request, reply);
}
#endif

// ---- The card's state ----------------------------------------------------------------

struct Panel {
    const Shared* shared;
    Feed* feed;
    bool recordings;
    host::Mutex lock;
    double probed_at_s = -1e9;  // under the lock
    bool probed = false;
};

CardState card_state(Panel& p) {
    card_library::Holder holder;
    if (!p.shared->simulated && card_library::held_by_another(holder))
        return {"held by another program", holder.pid > 0 ? card_library::holder_words(holder) : ""};
    // The feed's newest reading, where the panel streams (a card that has
    // stopped answering gives one every 2 s or so: its 20 conversions time
    // out); else the converter's probe, at most every two seconds however
    // many pages ask.
    FeedReading latest;
    if (p.feed->latest(latest, 5.0))
        return {std::isfinite(latest.volts[0]) || std::isfinite(latest.volts[1]) ? "answering" : "not answering", ""};
    host::Locked hold(p.lock);
    if (host::now_s() - p.probed_at_s > 2.0) {
        p.probed = p.shared->card && p.shared->card->probe();
        p.probed_at_s = host::now_s();
    }
    return {p.probed ? "answering" : "not answering", ""};
}

}  // namespace

void add_panel_routes(http::Server& server, const Shared& shared, Feed& feed, bool recordings) {
    Panel* panel = new Panel{&shared, &feed, recordings, {}, -1e9, false};  // for the life of the process
    for (std::size_t i = 0; i < embedded_file_count; ++i) {
        const EmbeddedFile& e = embedded_files[i];
        const std::string name = e.name;
        auto* f = new StaticFile{name == "index.html" ? "/" : "/" + name, type_of(name),
                                 std::string(reinterpret_cast<const char*>(e.data), e.size), ""};
        f->etag = etag_of(f->body);
        server.add({"GET", f->path, false, false, [f](const http::Request& q, http::Reply& r) { answer_file(*f, q, r); }});
    }
#ifdef MORVANTE_DYGRAPHS_DIR
    for (const char* name : {"dygraph.min.js", "dygraph.min.css"})
        server.add({"GET", std::string("/") + name, false, false,
                    [name](const http::Request& q, http::Reply& r) { answer_dygraphs(name, q, r); }});
#endif
    server.add({"GET", "/api/state", false, false, [panel](const http::Request&, http::Reply& r) {
                    r.answer(200, "application/json",
                             state_json(*panel->shared, *panel->feed, card_state(*panel), panel->recordings));
                }});
    server.add({"GET", "/api/stream", false, false,
                [panel](const http::Request&, http::Reply& r) {
                    stream_readings(*panel->shared, *panel->feed, r, batch_interval_s);
                },
                http::Share::stream});
}

}  // namespace morvante::adcserve
