// The panel's routes: the page's files, the chart library, the state and the
// stream (panel.cpp has their formats).
#include "panel.h"

#include "card_library/card_lock.h"
#include "common/text.h"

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

struct Panel {
    const Shared* shared;
    Feed* feed;
    bool recordings;
};

}  // namespace

// ---- The card's state ----------------------------------------------------------------

CardState card_state_of(const Converter::Seen& seen) {
    if (Converter::answering(seen))
        return {"answering", "", ""};
    const double ago = seen.now_s - seen.at_s;
    if (seen.since_s >= 0 && seen.now_s - seen.since_s > Converter::answers_within_s)
        return {"not answering", "",
                text::fill("a reading begun {s:.0f} s ago has not ended (a working card takes at most {most:g} s)",
                           {{"s", seen.now_s - seen.since_s}, {"most", Converter::longest_request_s}})};
    if (!seen.ever)
        return {"not answering", "", "adcserve has not yet reached the card"};
    if (seen.probed)
        return {"not answering", "", text::fill("its probe {s:.0f} s ago found no card at 0x280", {{"s", ago}})};
    return {"not answering", "",
            text::fill("its last reading, {s:.0f} s ago, had no value: its conversions timed out", {{"s", ago}})};
}

CardState card_state(const Shared& shared) {
    // Where adcserve holds the card (all but --share), this asks nothing of
    // the system; with --share, one read of the system's list of UNIX
    // sockets (Linux) or one named mutex opened (Windows).
    card_library::Holder holder;
    if (!shared.simulated && card_library::held_by_another(holder))
        return {"held by another program", holder.pid > 0 ? card_library::holder_words(holder) : "", ""};
    if (!shared.card)
        return {"not answering", "", "adcserve has no card"};
    const Converter::Seen seen = shared.card->seen();
    // The converter sees the card at every reading it serves: the panel's
    // while a page streams, the metrics', the clients' and the recordings'.
    // With none of them, a probe, one at a time however many pages ask.
    if (seen.since_s < 0 && (!seen.ever || seen.now_s - seen.at_s > look_again_s))
        shared.card->probe_unwaited();
    return card_state_of(seen);
}

void add_panel_routes(http::Server& server, const Shared& shared, Feed& feed, bool recordings) {
    Panel* panel = new Panel{&shared, &feed, recordings};  // for the life of the process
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
                             state_json(*panel->shared, *panel->feed, card_state(*panel->shared), panel->recordings));
                }});
    server.add({"GET", "/api/stream", false, false,
                [panel](const http::Request&, http::Reply& r) {
                    stream_readings(*panel->shared, *panel->feed, r, batch_interval_s);
                },
                http::Share::stream});
}

}  // namespace morvante::adcserve
