// Reading one HTTP request from the bytes a connection gives, as they come
// (http_request.cpp, the one file that compiles Boost.Beast's parser): the
// connection feeds what it received, and learns once the request is whole,
// or that it is refused and with which status.
#pragma once

#include "http.h"

#include <cstddef>
#include <memory>
#include <string>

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
    // request is whole, begin the next one (a pipelined request).
    std::size_t feed(const char* data, std::size_t size);
    // The client has ended its sending: a request not yet whole never will be.
    void end();

    State state() const { return state_; }
    // The refusal's status (400, 413, 431) and its plain reason.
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
    void take();

    std::unique_ptr<Parser> parser_;
    State state_ = State::more;
    int status_ = 0;
    std::string why_;
    Request request_;
    bool keep_alive_ = false;
    bool started_ = false;
};

// Whether a request's Host names this server as a browser reaches it: an
// address (127.0.0.1, [::1], 192.168.1.20), localhost, or the machine's own
// name `machine` (alone, or as the first label of a longer name), any port.
// Any other name is what a page of another site sends once it has made its
// own name resolve to this server (DNS rebinding): answered, it would let
// any site that a lab PC's browser visits read the readings and the
// recordings, which need no token to be read.
bool known_host(std::string_view host, std::string_view machine);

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
