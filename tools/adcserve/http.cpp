// adcserve's HTTP side: the listeners, the connections and their bounds, and
// each request's way to its route (http.h). The request reading itself is
// http_request.cpp's.
#include "http.h"

#include "common/text.h"
#include "common/threads.h"
#include "connections.h"
#include "http_request.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace morvante::adcserve::http {

const std::string* Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name)
            return &value;
    return nullptr;
}

namespace {

// A query's name or value as a form sends it: '+' a space, %XX a byte; an
// escape that is not one is kept as it came.
std::string form_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Each entity tag of an If-None-Match list: `same` where one has the opaque
// tag of `etag`; false where the list is none (RFC 9110's grammar: "*"
// alone, or [W/]"..." separated by commas and blanks, empty members taken).
bool tags_name(std::string_view list, std::string_view etag, bool& same) {
    const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
    std::size_t i = 0;
    const auto skip = [&] {
        while (i < list.size() && (blank(list[i]) || list[i] == ','))
            ++i;
    };
    skip();
    if (list.substr(i, 1) == "*") {
        ++i;
        while (i < list.size() && blank(list[i]))
            ++i;
        same = same || i == list.size();
        return i == list.size();
    }
    while (i < list.size()) {
        if (list.substr(i, 2) == "W/")
            i += 2;
        if (i >= list.size() || list[i] != '"')
            return false;
        const std::size_t close = list.find('"', i + 1);
        if (close == std::string_view::npos)
            return false;
        // etagc: '!', '#' to '~', and obs-text: no blank, no control.
        const std::string_view tag = list.substr(i, close + 1 - i);
        for (char ch : tag.substr(1, tag.size() - 2))
            if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f)
                return false;
        same = same || tag == etag;
        i = close + 1;
        while (i < list.size() && blank(list[i]))
            ++i;
        if (i < list.size() && list[i] != ',')
            return false;
        skip();
    }
    return true;
}

}  // namespace

bool none_match_names(const Request& request, std::string_view etag) {
    if (etag.substr(0, 2) == "W/")
        etag.remove_prefix(2);
    bool same = false;
    for (const auto& [name, value] : request.headers)
        if (name == "if-none-match" && !tags_name(value, etag, same))
            return false;
    return same;
}

std::string Request::parameter(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        if (form_decoded(pair.substr(0, equals)) == name)
            return equals == std::string_view::npos ? std::string() : form_decoded(pair.substr(equals + 1));
    }
    return {};
}

namespace {

struct Listener {
    Server::Impl* server = nullptr;
    Socket socket = no_socket;
    std::vector<std::string> only;
};

// A connection of the HTTP side: its requests one after the other
// (Conversation, below), from the listener that accepted it.
struct HttpConnection final : Connection {
    HttpConnection(Socket s, const std::string& peer, long long number, Listener& l)
        : Connection(s, peer, number), listener(&l) {}
    std::string talk() override;
    void close() override;

    Listener* listener;
    Share holding = Share::none;  // the share its answer holds, under the server's lock
    Taker taker;                  // its own thread's
};

std::string refusal(int status, std::string_view why, const Headers& extra = {});

// The HTTP side's bound, and its words. Its drops are said a few a window:
// a client that opens thousands of connections or sends thousands of bad
// requests gets a few lines, and then one that counts the rest.
Side http_side() {
    char full[128];
    std::snprintf(full, sizeof full, "%d connections are being answered already; try again in a moment",
                  most_connections);
    return Side{"http: ", "connection", most_connections, true, true, false, full,
                refusal(503, full, {{"Retry-After", "1"}}),
                refusal(503, "the system gives no thread for another connection", {{"Retry-After", "1"}}),
                "refused: the system gives no thread for it", "dropped"};
}

}  // namespace

struct Server::Impl {
    Impl(std::string token, const std::atomic<int>* stop, double request_within)
        : token(std::move(token)), stop(stop), request_within_s(request_within), connections(http_side(), stop) {}

    std::string token;
    std::vector<std::string> names = machine_names();  // those a Host header may give
    const std::atomic<int>* stop;
    double request_within_s;
    std::vector<Route> routes;
    // Every listener's, --http's and --metrics's: one bound for them all.
    Connections connections;

    host::Mutex lock;
    std::vector<Listener*> listeners;  // kept: a connection may outlive its listener's thread
    int listening = 0;                 // listeners' threads under way
    int holding[3] = {};               // connections answering within each Share
};

namespace {

const char* reason_of(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 421: return "Misdirected Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return status < 300 ? "OK" : status < 500 ? "Refused" : "Server Error";
    }
}

// What every answer carries: the page may run only its own scripts and
// styles, load nothing from elsewhere, never be framed; a browser takes
// each file as the type it is said to be; no address leaks to another
// site; and nothing is kept in a cache unless the route says so.
const char security_headers[] =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n";

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

bool header_safe(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

// An answer's head. `length` < 0: none (a body in pieces, or none at all).
std::string head_of(int status, std::string_view type, long long length, bool keep_alive, const Headers& extra) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
    if (!type.empty())
        head += "Content-Type: " + std::string(type) + "\r\n";
    if (length >= 0)
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += security_headers;
    bool cache = false;
    for (const auto& [name, value] : extra)
        cache = cache || same_name(name, "Cache-Control");
    if (!cache)
        head += "Cache-Control: no-store\r\n";
    for (const auto& [name, value] : extra)
        head += name + ": " + value + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
}

std::string error_body(std::string_view why) { return "{\"error\": " + text::json_string(why) + "}\n"; }

// A whole refusal, as the server sends it before it closes the connection.
std::string refusal(int status, std::string_view why, const Headers& extra) {
    const std::string body = error_body(why);
    return head_of(status, "application/json", static_cast<long long>(body.size()), false, extra) + body;
}

// Writes all of `text`, however long the client takes, as long as it takes
// what waits for it at the floor rate (`taker`): false with why otherwise,
// or once the server stops. Bytes the system takes at once (into its
// buffers) never wait, and no time is counted for them.
bool send_all(Socket s, std::string_view text, const std::atomic<int>& stop, Taker& taker, std::string& why) {
    bool waited = false;
    double since_s = 0;
    for (std::size_t sent = 0; sent < text.size();) {
        if (stop) {
            why = "the server stops";
            return false;
        }
        const long n = send_some(s, text.data() + sent, text.size() - sent);
        if (n < 0) {
            why = "the client has gone";
            return false;
        }
        sent += static_cast<std::size_t>(n);
        if (waited) {
            const double now_s = host::now_s();
            if (!taker.took(n, now_s - since_s)) {
                why = taker.why();
                return false;
            }
            since_s = now_s;
        } else if (n == 0) {
            waited = true;
            since_s = host::now_s();
        }
        if (n == 0)
            wait_writable(s, 0.1);
    }
    return true;
}

// Ends a connection so that the last answer reaches the client: a close
// with its bytes unread would reset the connection, and could drop the
// answer that says why. What it still sends is read and dropped, for half
// a second and 256 KiB at most.
void close_gently(Socket s) {
    shut_sending(s);
    char chunk[4096];
    std::size_t dropped = 0;
    for (const host::Deadline deadline(0.5); !deadline.passed() && dropped < 256 * 1024;) {
        bool readable = false, writable = false;
        wait_socket(s, false, deadline.step_s(0.1), readable, writable);
        if (!readable)
            continue;
        const long n = receive_some(s, chunk, sizeof chunk);
        if (n < 0)
            break;
        dropped += static_cast<std::size_t>(n);
    }
    close_socket(s);
}

// Compares every byte whatever the first difference, so that the time an
// answer takes tells nothing of how much of a guess was right.
bool same_secret(std::string_view given, std::string_view secret) {
    unsigned difference = given.size() == secret.size() ? 0u : 1u;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(secret[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    return difference == 0;
}

class ConnectionReply final : public Reply {
public:
    ConnectionReply(HttpConnection& c, bool head, bool keep_alive, bool authorized)
        : c_(c), head_(head), keep_alive_(keep_alive), authorized_(authorized) {}

    void answer(int status, std::string_view type, std::string_view body, const Headers& extra) override {
        if (begun_)
            return;
        begun_ = true;
        if (!extra_safe(extra))
            return;
        const bool bodiless = status == 204 || status == 304;
        std::string text = head_of(status, type, bodiless ? -1 : static_cast<long long>(body.size()), keep_alive_, extra);
        if (!head_ && !bodiless)
            text += body;
        gone_ = !send_all(c_.socket, text, stop(), c_.taker, why_);
    }

    bool begin(int status, std::string_view type, const Headers& extra, long long length) override {
        if (begun_)
            return false;
        begun_ = true;
        keep_alive_ = false;
        if (!extra_safe(extra))
            return false;
        length_ = length;
        gone_ = !send_all(c_.socket, head_of(status, type, length, false, extra), stop(), c_.taker, why_);
        return !gone_;
    }

    bool send(std::string_view piece) override {
        if (gone_ || head_ || !begun_)
            return false;
        if (length_ >= 0 && static_cast<long long>(piece.size()) > length_ - sent_) {
            gone_ = true;
            why_ = "the page sent more than the " + std::to_string(length_) + " bytes it gave as its length";
            return false;
        }
        gone_ = !send_all(c_.socket, piece, stop(), c_.taker, why_);
        if (!gone_)
            sent_ += static_cast<long long>(piece.size());
        return !gone_;
    }

    // After the handler: a body that ended short of the length it gave
    // (its file cut short meanwhile, a read that failed) ends its
    // connection, said in the log; the client sees it short.
    void ended_answer() {
        if (gone_ || head_ || length_ < 0 || sent_ >= length_)
            return;
        gone_ = true;
        why_ = "the answer ended " + std::to_string(length_ - sent_) + " bytes short of the " +
               std::to_string(length_) + " it gave as its length";
    }

    bool ended() override {
        if (gone_ || stop())
            return true;
        return peer_state(c_.socket) != Peer::open;
    }

    bool authorized() const override { return authorized_; }

    bool answered() const { return begun_; }
    bool keep_alive() const { return keep_alive_ && !gone_; }
    bool gone() const { return gone_; }
    const std::string& why() const { return why_; }

private:
    const std::atomic<int>& stop() const;
    // A header a handler gives with a line break in it would split the
    // answer in two: the answer is refused instead.
    bool extra_safe(const Headers& extra) {
        for (const auto& [name, value] : extra)
            if (!header_safe(name) || !header_safe(value) || name.empty()) {
                const std::string text = refusal(500, "the page gave a header with a line break");
                gone_ = !send_all(c_.socket, text, stop(), c_.taker, why_);
                keep_alive_ = false;
                return false;
            }
        return true;
    }

    HttpConnection& c_;
    bool head_;
    bool keep_alive_;
    bool authorized_;
    bool begun_ = false;
    bool gone_ = false;
    long long length_ = unknown_length;  // begin()'s
    long long sent_ = 0;                 // of the body begun
    std::string why_;
};

const std::atomic<int>& ConnectionReply::stop() const { return *c_.listener->server->stop; }

// A path with a "." or ".." segment names nothing this server serves: no
// route sees one, so that none has to think of "/recordings/../x".
bool dot_segment(std::string_view path) {
    for (std::size_t from = 0; from < path.size();) {
        const std::size_t slash = path.find('/', from);
        const std::string_view segment = path.substr(from, slash == std::string_view::npos ? path.npos : slash - from);
        if (segment == "." || segment == "..")
            return true;
        if (slash == std::string_view::npos)
            break;
        from = slash + 1;
    }
    return false;
}

bool only_serves(const Listener& l, const std::string& path) {
    if (l.only.empty())
        return true;
    for (const std::string& p : l.only)
        if (p == path)
            return true;
    return false;
}

// Why a request's Host is refused with 400, or "" where it is not; `host`
// its value, where it has one. RFC 9112 has a server refuse an HTTP/1.1
// request without a Host, any request with two, and a value that is no
// host. An HTTP/1.0 request without one is taken, as that version allows
// (curl -0, old monitoring tools send none): no browser sends one, each
// sends HTTP/1.1 with its page's Host, so it is no other site's page.
std::string host_refusal(const Request& request, const std::string*& host) {
    int hosts = 0;
    for (const auto& [name, value] : request.headers)
        if (name == "host" && ++hosts == 1)
            host = &value;
    if (hosts > 1)
        return "a request gives one Host, not two";
    if (!host)
        return request.version >= 11 ? "an HTTP/1.1 request gives its Host" : "";
    HostValue value;
    if (!read_host(*host, value))
        return "the Host is no name or address with an optional port";
    return "";
}

// Each share's bound and what one past it is told ({n}: the bound).
struct ShareOf {
    int most;
    const char* why;
};

const ShareOf& share_of(Share share) {
    static const ShareOf none{most_connections, ""};
    static const ShareOf streams{most_streams, "{n} pages stream the readings already, as many as the server streams "
                                               "at once; close one and load this page again"};
    static const ShareOf downloads{most_downloads, "{n} recordings are being downloaded already, as many as the server "
                                                   "sends at once; try again once one has come"};
    return share == Share::stream ? streams : share == Share::download ? downloads : none;
}

// A request refused before any handler sees it: its status, why (the
// answer's JSON body says it) and the headers that go with it. Every
// refusal becomes its answer in one place (refuse_with).
struct Refusal {
    int status = 0;  // 0: none, the request goes on
    std::string why;
    Headers extra = {};
    bool ends_connection = false;  // the connection closes after the answer
    explicit operator bool() const { return status != 0; }
};

// The Host gate, before the routes. A port of its own for /metrics
// (--metrics) answers to any name, so that Prometheus may scrape the PC by
// whichever the lab gives it: it serves nothing but the readings a scrape
// sees. The --http port answers only to this server's own names, /metrics
// too: a page of another site whose name it has made lead here (DNS
// rebinding) would read the machine's name and its readings there. The
// refusal names none of them: anyone may ask. A request refused for its
// Host (400) may be one a proxy read otherwise: the connection ends with it.
Refusal host_gate(const Request& request, const Listener& l, const std::vector<std::string>& names) {
    const std::string* host = nullptr;
    if (std::string wrong = host_refusal(request, host); !wrong.empty())
        return {400, std::move(wrong), {}, true};
    if (host && l.only.empty() && !known_host(*host, names))
        return {421, "this server answers to its addresses, localhost and the names it is given (its machine's, "
                     "--http-host), not to '" + host->substr(0, 64) + (host->size() > 64 ? "...'" : "'")};
    return {};
}

// The route a request names on listener `l` (none where the path has a dot
// segment, or no route of its method), and the methods its path is asked
// by otherwise (`allowed`, said with 405). HEAD is answered as GET.
struct Routed {
    const Route* route = nullptr;
    std::string allowed;
};

Routed route_of(const std::vector<Route>& routes, const Listener& l, const Request& request) {
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    Routed routed;
    if (dot_segment(request.path))
        return routed;
    for (const Route& route : routes) {
        const bool path = route.prefix ? request.path.rfind(route.path, 0) == 0 : request.path == route.path;
        if (!path || !only_serves(l, route.path))
            continue;
        if (route.method == method)
            routed.route = &route;
        else if (routed.allowed.find(route.method) == std::string::npos)
            routed.allowed +=
                (routed.allowed.empty() ? "" : ", ") + route.method + (route.method == "GET" ? ", HEAD" : "");
    }
    return routed;
}

// Every refusal of a request as its answer: JSON that says why.
void refuse_with(Reply& out, const Refusal& refused) {
    out.answer(refused.status, "application/json", error_body(refused.why), refused.extra);
}

// What a request that no route answers is told: 405 with the methods its
// path is asked by, 404 where none; on a port that serves some paths alone
// (--metrics), its root names them instead, so that a look at it in a
// browser says what the port is.
void answer_unrouted(Reply& out, const Request& request, const Listener& l, const std::string& allowed) {
    if (!l.only.empty() && request.path == "/") {
        std::string text = "adcserve: this port serves";
        for (const std::string& p : l.only)
            text += " " + p;
        return out.answer(200, "text/plain; charset=utf-8", text + "\n");
    }
    if (allowed.empty())
        return refuse_with(out, {404, "no such page"});
    refuse_with(out, {405, request.method + " is not how this page is asked", {{"Allow", allowed}}});
}

// The token gate: whether a request carries the server's token (always,
// where it has none), and the refusal of a route that needs it otherwise.
bool carries_token(const Request& request, const std::string& token) {
    const std::string* given = request.header("x-adcserve-token");
    return token.empty() || (given && same_secret(*given, token));
}

Refusal token_gate(const Route& route, bool authorized) {
    if (route.needs_token && !authorized)
        return {401, std::string("this needs the panel's token, in the header ") + token_header};
    return {};
}

// The requests of one connection, one after the other, until it closes:
// `run` gives why it was dropped, for the log, or "" where it ended as
// connections do (the client closed it, or kept it idle past the bound, or
// the server stops).
class Conversation {
public:
    explicit Conversation(HttpConnection& c) : c_(c), server_(*c.listener->server) {}
    std::string run();

private:
    using Ending = std::optional<std::string>;  // why the connection ends; empty: it goes on

    Ending read_request();
    double bound_s() const;
    Ending receive();
    std::string refuse(int status, const std::string& why);
    bool answer(const Request& request, bool& keep_alive);
    void route(const Request& request, ConnectionReply& reply);
    Refusal share_gate(Share share);
    void handle(const Route& route, const Request& request, ConnectionReply& reply);
    bool hold_share(Share share);
    void let_go();
    bool waiting(bool answering);

    HttpConnection& c_;
    Server::Impl& server_;
    RequestReader reader_;
    std::string in_;
    std::vector<char> chunk_ = std::vector<char>(receive_bytes);
    bool ended_ = false;                  // the client has ended its sending
    double idle_from_s_ = host::now_s();  // the connection's start, or its last answer's end
    double started_s_ = 0;                // the first byte of the request being read
    bool first_ = true;                   // no request answered yet
};

std::string Conversation::refuse(int status, const std::string& why) {
    std::string failed;
    send_all(c_.socket, refusal(status, why), *server_.stop, c_.taker, failed);
    return std::to_string(status) + ": " + why;
}

// Takes a place in `share` for the answer to come: false where the share
// is full. Under the server's lock, so that two requests at once never
// both take its last place.
bool Conversation::hold_share(Share share) {
    if (share == Share::none)
        return true;
    host::Locked hold(server_.lock);
    int& holding = server_.holding[static_cast<int>(share)];
    if (holding >= share_of(share).most)
        return false;
    ++holding;
    c_.holding = share;
    return true;
}

void Conversation::let_go() {
    host::Locked hold(server_.lock);
    if (c_.holding != Share::none)
        --server_.holding[static_cast<int>(c_.holding)];
    c_.holding = Share::none;
}

// Marks the connection answering or waiting; false where it was evicted
// meanwhile (its socket is shut).
bool Conversation::waiting(bool answering) { return c_.connections().mark(c_, answering); }

// What a client that sent "Expect: 100-continue" waits for before it sends
// its body (curl waits a second for it, where a body passes 1 KiB).
const char continue_line[] = "HTTP/1.1 100 Continue\r\n\r\n";

std::string Conversation::run() {
    for (;;) {
        if (Ending end = read_request())
            return *end;
        if (!waiting(true))
            return {};
        Request request = reader_.request();
        request.peer = c_.peer;
        bool keep_alive = false;
        const bool kept = answer(request, keep_alive);
        if (!waiting(false) || !kept)
            return {};
        // A client that has ended its sending is answered what it sent
        // before its end (`printf 'GET ...' | nc -q1`), then closed.
        if (!keep_alive || (ended_ && in_.empty()))
            return {};
        reader_.reset();
        first_ = false;
        idle_from_s_ = host::now_s();
    }
}

// Gives the reader what has come, and receives more, until a request is
// whole (no ending), refused, or the connection ends ("": the client's end
// with no request whole, the idle bound, the stop).
Conversation::Ending Conversation::read_request() {
    for (;;) {
        if (*server_.stop)
            return "";
        if (!in_.empty() && reader_.state() == RequestReader::State::more) {
            if (!reader_.started())
                started_s_ = host::now_s();
            in_.erase(0, reader_.feed(in_.data(), in_.size()));
            std::string failed;
            if (reader_.continue_now() && !send_all(c_.socket, continue_line, *server_.stop, c_.taker, failed))
                return "";
        }
        if (ended_ && reader_.state() == RequestReader::State::more) {
            reader_.end();
            if (reader_.state() == RequestReader::State::more)
                return "";
        }
        if (reader_.state() == RequestReader::State::refused)
            return refuse(reader_.status(), reader_.why());
        if (reader_.state() == RequestReader::State::whole)
            return std::nullopt;
        // The reader leaves at most most_untaken bytes of a request not yet
        // whole (it refuses first), so the input holds that and one receive
        // at most. Kept so here too, whatever the reader does.
        if (in_.size() > most_untaken)
            return refuse(400, "the request's part under way passes " + std::to_string(most_untaken) + " bytes");
        if (Ending end = receive())
            return end;
    }
}

// Until when the next bytes are waited for: a request begun must come whole
// within its bound from its first byte (then 408); before one begins, a new
// connection waits as long for its first, a kept-alive one keep_alive_s
// for its next (then it is closed without a word).
double Conversation::bound_s() const {
    if (reader_.started())
        return started_s_ + server_.request_within_s;
    return idle_from_s_ + (first_ ? server_.request_within_s : keep_alive_s);
}

// Waits on the socket for the next bytes, until bound_s(); no ending once
// some came or the client ended its sending. The wait wakes once a tenth of
// a second for the stop alone: the stop shuts every connection's socket,
// which wakes the wait on Linux at once, but not every system's select
// wakes for a socket shut under it.
Conversation::Ending Conversation::receive() {
    const double until_s = bound_s();
    for (;;) {
        if (*server_.stop)
            return "";
        const double now_s = host::now_s();
        if (now_s > until_s && reader_.started()) {
            char why[96];
            std::snprintf(why, sizeof why, "the request did not come whole within %g s", server_.request_within_s);
            return refuse(408, why);
        }
        if (now_s > until_s)
            return "";
        bool readable = false, writable = false;
        wait_socket(c_.socket, false, std::min(until_s - now_s, 0.1), readable, writable);
        if (!readable)
            continue;
        const long n = receive_some(c_.socket, chunk_.data(), chunk_.size());
        if (n < 0)
            ended_ = true;
        else
            in_.append(chunk_.data(), static_cast<std::size_t>(n));
        return std::nullopt;
    }
}

// One request to its route, or the refusal that says why none answers it.
// False where the connection is to close without a word more (the client
// gone, or slow); `keep_alive` whether it stays open for the next.
bool Conversation::answer(const Request& request, bool& keep_alive) {
    const Refusal wrong_host = host_gate(request, *c_.listener, server_.names);
    ConnectionReply reply(c_, request.method == "HEAD",
                          reader_.keep_alive() && !*server_.stop && !wrong_host.ends_connection,
                          carries_token(request, server_.token));
    if (wrong_host)
        refuse_with(reply, wrong_host);
    else
        route(request, reply);
    if (reply.gone() && reply.why() != "the client has gone" && reply.why() != "the server stops")
        c_.connections().say_of(c_, " dropped: %s", reply.why().c_str());
    keep_alive = reply.keep_alive();
    return !reply.gone();
}

// Past the Host gate: the route, the token gate, the route's share, and
// the handler, in that order (the share's place is taken last, once
// nothing else refuses the request).
void Conversation::route(const Request& request, ConnectionReply& reply) {
    const Routed routed = route_of(server_.routes, *c_.listener, request);
    if (!routed.route)
        return answer_unrouted(reply, request, *c_.listener, routed.allowed);
    if (const Refusal refused = token_gate(*routed.route, reply.authorized()))
        return refuse_with(reply, refused);
    if (const Refusal refused = share_gate(routed.route->share))
        return refuse_with(reply, refused);
    handle(*routed.route, request, reply);
}

// The share's refusal where it is full (503: the client tries again later).
Refusal Conversation::share_gate(Share share) {
    if (hold_share(share))
        return {};
    const ShareOf& of = share_of(share);
    return {503, text::fill(of.why, {{"n", std::to_string(of.most)}}), {{"Retry-After", "5"}}};
}

// The route's handler, and what goes wrong in it as an answer: a throw is
// said in the log and answered 500, as a handler that gave no answer is.
void Conversation::handle(const Route& route, const Request& request, ConnectionReply& reply) {
    struct Held {
        Conversation& c;
        ~Held() { c.let_go(); }
    } held{*this};  // however the handler ends
    Reply& out = reply;  // the handlers' view, with its defaults
    try {
        route.handle(request, out);
    } catch (const std::exception& e) {
        c_.connections().say_of(c_, ": %s %s failed: %s", request.method.c_str(), request.path.c_str(), e.what());
        refuse_with(out, {500, "the server failed to answer"});
    }
    if (!reply.answered())
        refuse_with(out, {500, "the page gave no answer"});
    reply.ended_answer();
}

std::string HttpConnection::talk() { return Conversation(*this).run(); }

void HttpConnection::close() { close_gently(socket); }

void listener_main(void* p) {
    Listener& l = *static_cast<Listener*>(p);
    l.server->connections.accept_on(l.socket, [&l](Socket s, const std::string& peer, long long number) -> Connection* {
        return new HttpConnection(s, peer, number, l);
    });
    host::Locked hold(l.server->lock);
    --l.server->listening;
}

}  // namespace

Server::Server(std::string token, const std::atomic<int>* stop, double request_within)
    : impl_(new Impl(std::move(token), stop, request_within)) {}

void Server::add(Route route) { impl_->routes.push_back(std::move(route)); }

void Server::answer_to(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const std::string plain = plain_name(name);
        bool known = false;
        for (const std::string& n : impl_->names)
            known = known || n == plain;
        if (!known)
            impl_->names.push_back(plain);
    }
}

const std::vector<std::string>& Server::names() const { return impl_->names; }

bool Taker::took(long long bytes, double seconds) {
    waited_s_ += seconds;
    taken_ += bytes;
    if (waited_s_ < floor_window_s)
        return true;
    rate_ = static_cast<double>(taken_) / waited_s_;
    if (rate_ < floor_bytes_per_s)
        return false;
    waited_s_ = 0;
    taken_ = 0;
    return true;
}

std::string Taker::why() const {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the client took %.0f bytes a second of what waited for it over %g s, less than the %g every "
                  "client is held to", rate_, floor_window_s, floor_bytes_per_s);
    return text;
}

bool Server::serve(Socket listener, std::vector<std::string> only) {
    Listener* l = new Listener{impl_, listener, std::move(only)};
    host::Locked hold(impl_->lock);
    impl_->listeners.push_back(l);
    if (!host::start_thread(listener_main, l))
        return false;
    ++impl_->listening;
    return true;
}

bool Server::stopped_within(double seconds) {
    for (const host::Deadline deadline(seconds);; host::sleep_s(0.01)) {
        bool listening = false;
        {
            host::Locked hold(impl_->lock);
            listening = impl_->listening > 0;
        }
        // Once no listener admits any more, the registry only empties.
        if (!listening && impl_->connections.none_open())
            return true;
        if (deadline.passed())
            return false;
    }
}

bool make_token(std::string& token, std::string& why) {
    unsigned char bytes[16];
    if (!random_bytes(bytes, sizeof bytes, why))
        return false;
    static const char digits[] = "0123456789abcdef";
    token.clear();
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return true;
}

}  // namespace morvante::adcserve::http
