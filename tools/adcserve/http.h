// adcserve's HTTP side: the panel (panel.h), the recordings (recordings.h)
// and /metrics (metrics.h), served to browsers and Prometheus. Boost.Beast
// parses the requests (http_request.cpp); the connections come in by the
// same way as the SCPI port's (connections.h) and run on the same socket
// and thread seam (sockets.h, common/threads.h), so that Linux, 64-bit
// Windows and the Windows 95/98 build serve the same pages through one code
// path.
//
// Each connection has a thread of its own, so that no connection delays
// another: a page that streams readings, a slow download or a client that
// trickles its header holds its own thread only. The bounds below keep the
// sum of them finite.
#pragma once

#include "sockets.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvante::adcserve::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request, once its head and body have come whole and Beast has read them.
struct Request {
    std::string method;  // "GET", "HEAD", "POST", "DELETE", ...
    int version = 11;    // 10: HTTP/1.0, 11: HTTP/1.1
    std::string path;    // the target before any '?', percent-decoded once
    std::string query;   // after the '?', as sent
    std::string body;
    Headers headers;     // names in lower case, in the order sent
    std::string peer;    // "127.0.0.1:40312"
    // The first header of that (lower-case) name; null where none.
    const std::string* header(std::string_view name) const;
    // The query's parameter `name`, percent-decoded; "" where absent.
    std::string parameter(std::string_view name) const;
};

// Whether `request`'s If-None-Match names `etag` (a strong tag, "..."), as
// RFC 9110 has a GET compared: "*", or a list of tags of which one has the
// same opaque tag, weak (W/"...") or not. Every If-None-Match line counts,
// as one list. A value that is no such list names nothing: the whole
// answer is sent, as to a request without one.
bool none_match_names(const Request& request, std::string_view etag);

// The answer to one request, written onto its connection. A handler gives
// either one whole answer, or a head and then its body in pieces (a stream
// of readings, a download), until it stops or a send fails.
class Reply {
public:
    virtual ~Reply() = default;
    // A whole answer: the server adds Content-Length and its own headers
    // (Content-Security-Policy, X-Content-Type-Options, X-Frame-Options,
    // Cache-Control, Referrer-Policy) to `extra`.
    virtual void answer(int status, std::string_view type, std::string_view body, const Headers& extra = {}) = 0;
    // The head of an answer whose body follows in pieces; the connection
    // closes after it. False where the client is gone.
    // `length`: the body's bytes, where the handler knows them before it
    // sends (a download: its file's), said in Content-Length, so that a
    // client sees a body cut short (the client dropped for the floor rate,
    // the server's stop) as an error, not as the whole of it: the close
    // that ends a body without a length looks the same whether it ends it
    // whole or not. `unknown_length` where it cannot be known (a stream of
    // readings). A body that ends short of its length is said in the log;
    // a piece that would pass it is not sent, and ends the answer short
    // (a handler that miscounted: the client is told so by the shortfall).
    static constexpr long long unknown_length = -1;
    virtual bool begin(int status, std::string_view type, const Headers& extra = {},
                       long long length = unknown_length) = 0;
    // One piece of that body. False once the client is gone, has taken
    // what waits for it slower than `floor_bytes_per_s`, or the server
    // stops, or where the piece would pass the length begin() gave: the
    // handler then returns at once (the server says why in its log). Always
    // false after the head of a HEAD request, which has no body.
    virtual bool send(std::string_view piece) = 0;
    // True once the server stops or the client has gone: a handler that
    // waits for something to send asks between its waits.
    virtual bool ended() = 0;
    // Whether the request carried the server's token (always, where the
    // server has none); routes that need it are refused before their handler.
    virtual bool authorized() const = 0;
};

using Handler = std::function<void(const Request&, Reply&)>;

// The answers that hold a connection for long, each kind with a share of
// the connections of its own (below), which the server counts: however
// many clients ask for them, the rest are left for page loads, /metrics
// and control.
enum class Share { none, stream, download };

struct Route {
    std::string method;        // "GET" also answers HEAD
    std::string path;          // "/api/state"; with `prefix`, every path under it
    bool prefix = false;
    bool needs_token = false;  // writes or deletes on the server: 401 without it
    Handler handle;
    Share share = Share::none;  // one past its share is answered 503
};

// ---- Bounds ----------------------------------------------------------------------
// Connections at once; one more takes the place of the connection that has
// waited longest for a request (its header unfinished, or kept alive idle),
// or, where every one is busy answering, is answered 503 and closed. The
// shares below take 56 of them at most, so that 16 are always left for
// page loads, /metrics and control, which are answered in milliseconds.
constexpr int most_connections = 72;
// Pages streaming the readings at once (/api/stream): each holds its
// connection for as long as it is open. 48 pages are a lab full of them.
constexpr int most_streams = 48;
// Downloads of recordings at once: a 10 MB recording takes a fraction of
// a second on the lab's network, so 8 at once is a queue of none, and no
// crowd of slow readers of one takes more than 8 connections.
constexpr int most_downloads = 8;
// A request line and its headers, together.
constexpr std::size_t longest_head = 16 * 1024;
// A request's body (a recording's options): no route takes more.
constexpr std::size_t longest_body = 64 * 1024;
// A chunked body's framing: its chunk-size lines (their extensions and line
// ends too) and its trailer fields, together. No browser sends a chunked
// request; a client that does spends 5 to 10 bytes a chunk, so a body within
// its bound fits in chunks of 64 bytes or more. Past it: 431 where the
// trailer fields pass it (they are fields, as the head's), 413 where the
// chunk-size lines do (the body as sent is too large; its syntax may be
// sound, so 400 would tell the client the wrong thing).
constexpr std::size_t longest_framing = 16 * 1024;
// The bytes a connection holds that the request reader has not taken: the
// part of a head, a chunk-size line or the trailers that has come so far,
// never more than their bounds (a body's bytes are taken as they come). The
// connection adds one receive of `receive_bytes` at most before it gives
// them to the reader. So a request costs at most its head, its framing and
// its body (96 KiB) and a connection holds at most 32 KiB of input besides.
constexpr std::size_t most_untaken = longest_head > longest_framing ? longest_head : longest_framing;
// The most one receive on a connection takes.
constexpr std::size_t receive_bytes = 16 * 1024;
// From a request's first byte to its last: a client that trickles its
// header a byte at a time is closed after this (408). A connection's first
// request must also begin within it. --http-request-timeout sets another.
constexpr double request_within_s = 10;
constexpr double shortest_request_within_s = 0.1;
constexpr double longest_request_within_s = 3600;
// A kept-alive connection with no next request is closed after this.
constexpr double keep_alive_s = 15;
// The floor rate of a client that reads: over `floor_window_s` of the
// time bytes wait for it (those the system has not taken into its buffers
// yet, never the time the server has nothing to send), it takes at least
// `floor_bytes_per_s`, or it is dropped, with the reason in the log. 8 KiB
// a second is 64 kbit/s, below any link a lab PC is read over, and above a
// client that reads a few bytes now and then to hold a connection; a page
// whose stream carries less than that sends at once and never waits.
constexpr double floor_bytes_per_s = 8 * 1024;
constexpr double floor_window_s = 10;

// The header a request that writes or deletes carries the token in. A
// header (not a cookie) so that no other site's page can send it: a
// cross-site request with a custom header needs a preflight this server
// never grants.
constexpr const char* token_header = "X-Adcserve-Token";
// A token given in a file (--http-token-file): at least 16 characters, as a
// guess must be hopeless; the one made at start has 32 hexadecimal digits.
constexpr std::size_t shortest_token = 16;
constexpr std::size_t longest_token = 256;

class Server {
public:
    // `token`: what requests to `needs_token` routes must carry ("" none);
    // `request_within`: the bound of a request's time, in seconds.
    Server(std::string token, const std::atomic<int>* stop, double request_within = request_within_s);
    void add(Route route);
    // Serves `listener` on a thread of its own until the stop; `only`, where
    // not empty, the paths it answers (the --metrics port serves /metrics
    // alone), by any name a well-formed Host gives (Prometheus scrapes by
    // whichever the lab gives the PC). Without `only`, every path, /metrics
    // too, answers only to the names below (421 otherwise). False where the
    // system gives no thread.
    bool serve(Socket listener, std::vector<std::string> only = {});
    // Routes are added before the first serve(), and never after.

    // The names a listener without `only` (the panel, the recordings and
    // /metrics on --http) answers to besides addresses and localhost
    // (known_host): the machine's own (machine_names(), read
    // when the server is made), and these, in any case (--http-host). Before
    // the first serve(), as the routes.
    void answer_to(const std::vector<std::string>& names);
    const std::vector<std::string>& names() const;

    // After the stop: true once every listener's thread and every
    // connection has ended, false after `seconds` without.
    bool stopped_within(double seconds);

    struct Impl;

private:
    Impl* impl_;  // for the life of the process: a connection may outlive main's last call
};

// How fast a client takes what is sent to it, measured only while bytes
// wait for it (the floor rate above): each step of a send that waits gives
// the bytes taken and the seconds it took. Plain arithmetic, so that a
// test plays it on times of its own.
class Taker {
public:
    // False once a whole window of waiting has passed with less taken than
    // the floor; the window starts again after one that kept it.
    bool took(long long bytes, double seconds);
    // Why it was found slow, for the log.
    std::string why() const;

private:
    double waited_s_ = 0;
    long long taken_ = 0;
    double rate_ = 0;  // of the window that fell short
};

// A random token of 32 hexadecimal digits from the system's generator;
// false with why where it has none.
bool make_token(std::string& token, std::string& why);

}  // namespace morvante::adcserve::http
