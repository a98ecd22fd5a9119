#include "server.h"

#include "common/facts.h"
#include "common/text.h"
#include "connections.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvante::adcserve {

namespace {

// A SCPI client's connection: its session is an Instrument of its own.
struct Client final : Connection {
    Client(Socket s, const std::string& peer, long long number, const Shared& shared, const Limits& limits)
        : Connection(s, peer, number), shared(shared), limits(limits) {}
    std::string talk() override;

    const Shared& shared;
    const Limits& limits;
};

// Whether `line` is an HTTP request line ("GET / HTTP/1.1"): a browser
// pointed at the SCPI port. Three words, the first a method in capitals.
bool is_http_request(std::string_view line) {
    const std::size_t first = line.find(' '), last = line.rfind(' ');
    if (first == std::string_view::npos || first == last || first == 0 || first > 16)
        return false;
    for (char ch : line.substr(0, first))
        if (ch < 'A' || ch > 'Z')
            return false;
    return line.substr(last + 1).starts_with("HTTP/");
}

const char http_refusal[] =
    "HTTP/1.0 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n"
    "\r\n"
    "This is adcserve's SCPI port: raw TCP, a line of SCPI commands at a time (*IDN?), not HTTP.\n";

// One client's connection, turn by turn: wait, write, read, carry out the
// lines that came whole, write their answers; `run` gives why it ended, for
// the log.
//
// Each line is carried out as it comes. A client that ends its sending
// (shutdown, `nc -q1`, the end of a piped file) has asked all it will: its
// last line (unterminated, as END ends a message) is carried out, its
// answers are written, queries that wait still wait, and then the server
// closes. TCP cannot tell that client from one that has gone: after its end,
// a waiting query gives up once the connection has been idle for
// --idle-timeout, and a send that fails ends it at once.
class Conversation {
public:
    explicit Conversation(Client& c);
    std::string run();

private:
    using Ending = std::optional<std::string>;  // why the connection ends; empty: it goes on

    void wait_turn(bool& readable, bool& writable);
    void read_some(bool readable);
    Ending carry_out_lines();
    void carry_out(std::string_view line);
    bool flush();
    Ending ending() const;
    std::string stopping_or(std::string why) const;
    std::string failed() const { return stopping_or(ended_ ? "the client closed it" : "the connection failed"); }
    std::string overrun();

    Client& c_;
    Instrument instrument_;
    const double idle_s_;
    std::string in_, out_;
    bool ended_ = false;         // the client has ended its sending
    bool first_ = true;          // no line carried out yet: an HTTP request is answered as such
    bool gave_up_ = false;       // a query that waited was given up, idle after the client's end
    bool more_to_read_ = false;  // the last read filled the chunk: more is likely waiting
    // The last time a line was carried out or answers were taken. Bytes of an
    // unfinished line do not count, so that a byte now and then cannot hold a
    // place for ever: a line must end within --idle-timeout.
    double active_s_;
    std::vector<char> chunk_ = std::vector<char>(1 << 16);
};

Conversation::Conversation(Client& c)
    : c_(c), instrument_(c.shared), idle_s_(c.limits.idle_timeout_s), active_s_(host::now_s()) {
    instrument_.when_gone([this] {
        const Peer peer = peer_state(c_.socket);
        if (peer == Peer::failed)
            return true;
        gave_up_ = (ended_ || peer == Peer::ended) && host::now_s() - active_s_ > idle_s_;
        return gave_up_;
    });
}

std::string Conversation::run() {
    for (;;) {
        if (*c_.shared.stop)
            return "the server stops";
        bool readable = false, writable = false;
        wait_turn(readable, writable);
        if (writable && !out_.empty() && !flush())
            return failed();
        read_some(readable);
        const std::size_t answered = out_.size();
        if (Ending end = carry_out_lines())
            return *end;
        // The common case, a line in and its answer out: the answer is sent
        // at once, with no wait for room first. Only answers the socket did
        // not take wait for it (the next turn's wait includes writing).
        if (out_.size() != answered && !flush())
            return failed();
        if (Ending end = ending())
            return *end;
    }
}

// Past the end of the client's sending, or with its unread answers past the
// bound, only room to write is waited for: its input would read as ready at
// once, and turn the wait into a spin. A client that sends faster than one
// read takes is read again at once, with no wait between.
void Conversation::wait_turn(bool& readable, bool& writable) {
    const bool reading = !ended_ && out_.size() <= most_unsent;
    if (reading && more_to_read_)
        readable = writable = true;
    else if (reading)
        wait_socket(c_.socket, !out_.empty(), 0.1, readable, writable);
    else if (!out_.empty())
        writable = wait_writable(c_.socket, 0.1);
}

// Unread answers past the bound: nothing more is read until the client
// takes some.
void Conversation::read_some(bool readable) {
    more_to_read_ = false;
    if (!readable || ended_ || out_.size() > most_unsent)
        return;
    const long n = receive_some(c_.socket, chunk_.data(), chunk_.size());
    if (n < 0)
        ended_ = true;
    in_.append(chunk_.data(), static_cast<std::size_t>(n > 0 ? n : 0));
    more_to_read_ = n == static_cast<long>(chunk_.size());
}

// The lines that came whole, while the answers are within their bound; and
// the last one, unterminated, once the client has ended its sending.
Conversation::Ending Conversation::carry_out_lines() {
    std::size_t from = 0;
    for (std::size_t end; out_.size() <= most_unsent && (end = in_.find('\n', from)) != std::string::npos;
         from = end + 1) {
        std::size_t stop = end;
        if (stop > from && in_[stop - 1] == '\r')
            --stop;
        // However the bytes came, in one piece or many.
        if (stop - from > longest_line)
            return overrun();
        const std::string_view line = std::string_view(in_).substr(from, stop - from);
        if (first_ && is_http_request(line)) {
            send_within(c_.socket, http_refusal, 1.0);
            return "an HTTP request on the SCPI port";
        }
        carry_out(line);
    }
    in_.erase(0, from);
    if (in_.size() > longest_line)
        return overrun();
    if (ended_ && out_.size() <= most_unsent && !in_.empty() && in_.find('\n') == std::string::npos) {
        carry_out(in_);
        in_.clear();
    }
    return std::nullopt;
}

void Conversation::carry_out(std::string_view line) {
    instrument_.execute(line, out_);
    first_ = false;
    active_s_ = host::now_s();
}

// Writes what the socket takes of the answers; false if the connection failed.
bool Conversation::flush() {
    const long n = send_some(c_.socket, out_.data(), out_.size());
    if (n < 0)
        return false;
    out_.erase(0, static_cast<std::size_t>(n));
    if (n > 0)
        active_s_ = host::now_s();
    return true;
}

// After a turn: the client's end with every answer taken, or idle too long.
Conversation::Ending Conversation::ending() const {
    if (ended_ && out_.empty() && in_.empty())
        return stopping_or("the client closed it");
    if (host::now_s() - active_s_ <= idle_s_)
        return std::nullopt;
    char why[96];
    std::snprintf(why, sizeof why, "idle for %g s (--idle-timeout)%s", idle_s_,
                  !out_.empty() ? ", its answers unread" : !in_.empty() ? ", a line unfinished" : "");
    return why;
}

std::string Conversation::stopping_or(std::string why) const {
    if (*c_.shared.stop)
        return "the server stops";
    if (gave_up_) {
        char idle[96];
        std::snprintf(idle, sizeof idle, "idle for %g s after the end of its sending (--idle-timeout)", idle_s_);
        return idle;
    }
    return why;
}

std::string Conversation::overrun() {
    instrument_.queue_error(scpi::error::input_overrun);
    send_within(c_.socket, out_ + "-363,\"Input buffer overrun;a line longer than " + std::to_string(longest_line) +
                               " bytes: closing\"\n", 1.0);
    return "a line longer than " + std::to_string(longest_line) + " bytes (-363)";
}

std::string Client::talk() { return Conversation(*this).run(); }

// The SCPI side's bound, and its words: a client one past --max-clients is
// told so in a line, and closed.
Side scpi_side(const Limits& limits) {
    const int most = limits.max_clients;
    return Side{"", "client", most, false, false, true,
                std::to_string(most) + " clients already (--max-clients)",
                text::fill(facts::server_full, {{"clients", most}}) + "\n",
                "adcserve: the system gives no thread for another client: closing\n",
                "closed: the system gives no thread for it", "closed"};
}

}  // namespace

bool split_address(const std::string& text, std::string& host, int& port, std::string& why) {
    const std::size_t colon = text.rfind(':');
    why = "'" + text + "' is not ADDR:PORT (127.0.0.1:5025, [::1]:5025, 0.0.0.0:5025)";
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.back() != ']' || host.size() < 3)
            return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        why = "'" + text + "': an IPv6 address goes in brackets, as [::1]:5025";
        return false;
    }
    long value = 0;
    for (char ch : text.substr(colon + 1)) {
        if (ch < '0' || ch > '9' || value > 65535)
            return false;
        value = value * 10 + (ch - '0');
    }
    if (value > 65535) {
        why = "'" + text + "': a port is 0 to 65535";
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

void serve(Socket listener, const Shared& shared, const Limits& limits) {
    // Never freed: a connection may end after serve() has returned, just
    // before the process does.
    Connections& clients = *new Connections(scpi_side(limits), shared.stop);
    clients.accept_on(listener, [&](Socket s, const std::string& peer, long long number) -> Connection* {
        return new Client(s, peer, number, shared, limits);
    });
}

}  // namespace morvante::adcserve
