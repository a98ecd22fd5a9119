// Reading one HTTP request from the bytes a connection gives, as they come
// (http_request.cpp, the one file that compiles Boost.Beast's parser): the
// connection feeds what it received, and learns once the request is whole,
// or that it is refused and with which status.
#pragma once

#include "http.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvante::adcserve::http {

class RequestReader {
public:
    enum class State { more, whole, refused };

    RequestReader();
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Reads what it can of `data`: the bytes it took, which the caller
    // drops from its buffer. Bytes it did not take are given again with
    // what follows them (a head is read once it is whole), or, once the
    // request is whole, begin the next one (a pipelined request). While a
    // request is not yet whole, the bytes it leaves are never more than
    // `most_untaken`: past a bound it refuses instead. It never throws:
    // what the parser cannot hold is a refusal too.
    std::size_t feed(const char* data, std::size_t size);
    // The client has ended its sending: a request not yet whole never will be.
    void end();

    State state() const { return state_; }
    // True once, when the head is whole and the client, having sent
    // "Expect: 100-continue", waits for "100 Continue" before its body.
    bool continue_now();
    // The refusal's status (400, 413, 417, 431, 501) and its plain reason.
    int status() const { return status_; }
    const std::string& why() const { return why_; }
    // Once whole: the request, and whether the client keeps the connection.
    const Request& request() const { return request_; }
    bool keep_alive() const { return keep_alive_; }
    // Whether any byte of a request has come.
    bool started() const { return started_; }
    // Ready for the connection's next request.
    void reset();

private:
    struct Parser;
    void refuse(int status, std::string why);
    std::size_t read(const char* data, std::size_t size);
    std::size_t room() const;
    void refuse_past_room(const char* pending, std::size_t size);
    bool check_head();
    void take();

    std::unique_ptr<Parser> parser_;
    State state_ = State::more;
    int status_ = 0;
    std::string why_;
    Request request_;
    bool keep_alive_ = false;
    bool started_ = false;
    std::size_t head_taken_ = 0;  // bytes of the head taken, its request line too
    std::size_t after_head_ = 0;  // bytes taken after the head: the body, and its framing where chunked
    std::uint64_t chunk_left_ = 0;  // of the chunk under way, the data Beast has yet to read
    enum class Continue { no, due, said } continue_ = Continue::no;
};

// A Host header's value as a URI's authority gives it (RFC 3986, no user
// information): a name, an IPv4 address as inet_pton takes it (four
// decimal numbers of 0 to 255, no leading zero), or an IPv6 address in
// brackets; then an optional port, 1 to 5 digits up to 65535.
struct HostValue {
    enum class Kind { name, ipv4, ipv6 };
    Kind kind = Kind::name;
    std::string host;  // as written, without the brackets and the port
};
// False where `text` is none of those: a byte a name cannot hold, an
// unclosed or empty bracket, an IPv6 address that is none ("[zz]"), a zone
// ("[fe80::1%25eth0]": no browser sends one), an empty port or one past
// 65535. RFC 9112 has a server answer 400 to such a Host.
bool read_host(std::string_view text, HostValue& value);

// Whether `host` (a Host header's value) names this server as a browser
// reaches it: an address, localhost (or a name under it: RFC 6761 reserves
// them, no public DNS server answers for them, and browsers take them to
// loopback themselves), or one of `names` EXACTLY, in any case, with at most
// one trailing dot, any port. `names` are in lower case, without a trailing
// dot (machine_names(), --http-host). Any other name, a longer one that
// begins with one of them too ("lab-pc-3.attacker.example"), is what a
// page of another site sends once it has made its own name resolve to this
// server (DNS rebinding): answered, it would let any site that a lab PC's
// browser visits read the readings and the recordings, which need no token
// to be read.
bool known_host(std::string_view host, const std::vector<std::string>& names);

// Whether `name` (lower case, no trailing dot: plain_name) is localhost or
// a name under it, which known_host answers to whatever the names given.
bool under_localhost(std::string_view name);

// Whether `name` is a DNS name as --http-host takes one: labels of 1 to 63
// letters, digits and '-' (not first or last), 253 bytes at most, one
// trailing dot at most, and a last label that is not all digits (a URL
// takes "10.1.2.3" and "10.258" as addresses, never as names).
bool dns_name(std::string_view name);

// `name` as `known_host` compares it: lower case, one trailing dot taken off.
std::string plain_name(std::string_view name);

// The value of a hexadecimal digit; -1 where `ch` is none.
int hex_digit(char ch);

// The path of a request's target, percent-decoded once: 0, or the status
// to refuse it with and why: 400 where an escape is not two hexadecimal
// digits or gives a NUL; 404 where it gives a slash or a backslash. An
// encoded slash would make a route of what the client sent as one segment
// ("/api%2Fstate" for /api/state), and a backslash is one on Windows: no
// page of this server has either in a segment (Apache, its encoded slashes
// off, answers 404 too).
int decode_path(std::string_view text, std::string& path, std::string& why);

}  // namespace morvante::adcserve::http
