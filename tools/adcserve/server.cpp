#include "server.h"

#include "common/facts.h"
#include "common/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvante::adcserve {

namespace {

host::Mutex log_lock;

struct Connection;

struct Clients {
    host::Mutex lock;
    std::vector<Connection*> open;  // each removes itself at its end
    long long served = 0;           // connections accepted, for the log's numbers
};

struct Connection {
    Socket socket = no_socket;
    std::string peer;
    long long number = 0;
    const Shared* shared = nullptr;
    const Limits* limits = nullptr;
    Clients* clients = nullptr;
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
    explicit Conversation(Connection& c);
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

    Connection& c_;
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

Conversation::Conversation(Connection& c)
    : c_(c), instrument_(*c.shared), idle_s_(c.limits->idle_timeout_s), active_s_(host::now_s()) {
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
        if (*c_.shared->stop)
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
    if (*c_.shared->stop)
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

void connection_main(void* p) {
    Connection& c = *static_cast<Connection*>(p);
    const std::string why = held_to_its_connection([&c] { return Conversation(c).run(); });
    say("adcserve: client %lld (%s) closed: %s", c.number, c.peer.c_str(), why.c_str());
    {
        // Out of the list first: the server shuts only sockets on it.
        host::Locked hold(c.clients->lock);
        std::vector<Connection*>& open = c.clients->open;
        for (std::size_t i = 0; i < open.size(); ++i)
            if (open[i] == &c) {
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
    close_socket(c.socket);
    delete &c;
}

}  // namespace

void send_within(Socket s, const std::string& text, double seconds) {
    const host::Deadline deadline(seconds);
    for (std::size_t sent = 0; sent < text.size() && !deadline.passed();) {
        const long n = send_some(s, text.data() + sent, text.size() - sent);
        if (n < 0)
            return;
        sent += static_cast<std::size_t>(n);
        if (n == 0) {
            bool readable = false, writable = false;
            wait_socket(s, true, deadline.left_s(), readable, writable);
        }
    }
}

std::string said_line(std::string_view line) {
    if (line.size() <= longest_said)
        return std::string(line);
    constexpr std::string_view cut_mark = "...";
    const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80; };
    const std::size_t cut = longest_said - cut_mark.size();
    std::size_t end = cut;
    // line[end], the first byte left out, continues a character: that
    // character is left out whole. A character holds three bytes after its
    // first at most; bytes that continue none are cut where they fall.
    while (end > 0 && cut - end < 3 && continues(end))
        --end;
    if (continues(end) || static_cast<unsigned char>(line[end]) < 0xC0)
        end = cut;
    return std::string(line.substr(0, end)).append(cut_mark);
}

void say(const char* format, ...) {
    // Room for more than a line says, so that said_line sees where to cut.
    char line[2 * longest_said + 2];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const std::string whole = said_line(std::string_view(line, n < 0 ? 0 : std::min<std::size_t>(n, sizeof line - 1)));
    host::Locked hold(log_lock);
    std::fprintf(stderr, "%s\n", whole.c_str());
    std::fflush(stderr);
}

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

void refuse(std::vector<Refused>& refused, Socket s, const std::string& said) {
    // Bounded: a flood of connections closes the oldest first.
    if (refused.size() >= 32) {
        close_socket(refused.front().socket);
        refused.erase(refused.begin());
    }
    send_within(s, said, 0.5);
    shut_sending(s);
    refused.push_back(Refused{s, host::now_s() + 1.0});
}

void let_go(std::vector<Refused>& refused, bool all) {
    char chunk[4096];
    for (std::size_t i = 0; i < refused.size();) {
        // A few reads a turn: a client that sends without end cannot hold
        // the server's accepting here.
        long n = 0;
        for (int reads = 0; reads < 16 && (n = receive_some(refused[i].socket, chunk, sizeof chunk)) > 0; ++reads) {
        }
        if (all || n < 0 || host::now_s() > refused[i].until_s) {
            close_socket(refused[i].socket);
            refused.erase(refused.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

void serve(Socket listener, const Shared& shared, const Limits& limits) {
    // Never freed: a connection may end after serve() has returned, just
    // before the process does.
    Clients& clients = *new Clients;
    std::vector<Refused> refused;
    while (!*shared.stop) {
        let_go(refused, false);
        std::string peer;
        const Socket s = accept_within(listener, refused.empty() ? 0.1 : 0.02, peer);
        if (s == no_socket)
            continue;
        host::Locked hold(clients.lock);
        const long long number = ++clients.served;
        if (static_cast<int>(clients.open.size()) >= limits.max_clients) {
            refuse(refused, s, text::fill(facts::server_full, {{"clients", limits.max_clients}}) + "\n");
            say("adcserve: client %lld (%s) refused: %d clients already (--max-clients)", number, peer.c_str(),
                limits.max_clients);
            continue;
        }
        // Said before its thread starts, which may end it and say so at once.
        say("adcserve: client %lld (%s) connected, %d of %d", number, peer.c_str(),
            static_cast<int>(clients.open.size()) + 1, limits.max_clients);
        Connection* c = new Connection{s, peer, number, &shared, &limits, &clients};
        clients.open.push_back(c);
        if (!host::start_thread(connection_main, c)) {
            clients.open.pop_back();
            send_within(s, "adcserve: the system gives no thread for another client: closing\n", 0.5);
            close_socket(s);
            delete c;
            say("adcserve: client %lld (%s) closed: the system gives no thread for it", number, peer.c_str());
        }
    }
    let_go(refused, true);
    // Each connection sees the stop within a tenth of a second; a shut
    // socket wakes one that waits to write.
    {
        host::Locked hold(clients.lock);
        for (Connection* c : clients.open)
            shut_socket(c->socket);
    }
    for (const host::Deadline deadline(0.5); !deadline.passed(); host::sleep_s(0.02)) {
        host::Locked hold(clients.lock);
        if (clients.open.empty())
            break;
    }
}

}  // namespace morvante::adcserve
