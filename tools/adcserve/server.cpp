#include "server.h"

#include <cstdarg>
#include <cstdio>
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

// Why a connection ended, for the log.
std::string converse(Connection& c) {
    Instrument instrument(*c.shared);
    instrument.when_gone([&c] { return peer_closed(c.socket); });
    std::string in, out;
    std::vector<char> chunk(1 << 16);
    double active_s = host::now_s();  // the last time a byte came or went, or a line was carried out
    for (;;) {
        if (*c.shared->stop)
            return "the server stops";
        bool readable = false, writable = false;
        wait_socket(c.socket, !out.empty(), 0.1, readable, writable);
        if (writable) {
            const long n = send_some(c.socket, out.data(), out.size());
            if (n < 0)
                return "the connection failed";
            out.erase(0, static_cast<std::size_t>(n));
            if (n > 0)
                active_s = host::now_s();
        }
        // Unread answers past the bound: nothing more is read until the
        // client takes some.
        if (readable && out.size() <= most_unsent) {
            const long n = receive_some(c.socket, chunk.data(), chunk.size());
            if (n < 0)
                return "the client closed it";
            in.append(chunk.data(), static_cast<std::size_t>(n));
            if (n > 0)
                active_s = host::now_s();
        }
        std::size_t from = 0;
        for (std::size_t end; out.size() <= most_unsent && (end = in.find('\n', from)) != std::string::npos;
             from = end + 1) {
            std::size_t stop = end;
            if (stop > from && in[stop - 1] == '\r')
                --stop;
            instrument.execute(std::string_view(in).substr(from, stop - from), out);
            active_s = host::now_s();
        }
        in.erase(0, from);
        if (in.size() > longest_line) {
            instrument.queue_error(scpi::error::input_overrun);
            send_within(c.socket, out + "-363,\"Input buffer overrun;a line longer than " +
                                      std::to_string(longest_line) + " bytes: closing\"\n", 1.0);
            return "a line longer than " + std::to_string(longest_line) + " bytes (-363)";
        }
        if (host::now_s() - active_s > c.limits->idle_timeout_s) {
            char why[96];
            std::snprintf(why, sizeof why, "idle for %g s (--idle-timeout)%s", c.limits->idle_timeout_s,
                          out.empty() ? "" : ", its answers unread");
            return why;
        }
    }
}

void connection_main(void* p) {
    Connection& c = *static_cast<Connection*>(p);
    const std::string why = converse(c);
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

void say(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    host::Locked hold(log_lock);
    std::fprintf(stderr, "%s\n", line);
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

void serve(Socket listener, const Shared& shared, const Limits& limits) {
    // Never freed: a connection may end after serve() has returned, just
    // before the process does.
    Clients& clients = *new Clients;
    while (!*shared.stop) {
        std::string peer;
        const Socket s = accept_within(listener, 0.1, peer);
        if (s == no_socket)
            continue;
        host::Locked hold(clients.lock);
        const long long number = ++clients.served;
        if (static_cast<int>(clients.open.size()) >= limits.max_clients) {
            send_within(s, "adcserve: " + std::to_string(limits.max_clients) +
                               " clients are connected, as many as --max-clients allows: closing\n", 0.5);
            close_socket(s);
            say("adcserve: client %lld (%s) refused: %d clients already (--max-clients)", number, peer.c_str(),
                limits.max_clients);
            continue;
        }
        Connection* c = new Connection{s, peer, number, &shared, &limits, &clients};
        if (!host::start_thread(connection_main, c)) {
            send_within(s, "adcserve: the system gives no thread for another client: closing\n", 0.5);
            close_socket(s);
            delete c;
            continue;
        }
        clients.open.push_back(c);
        say("adcserve: client %lld (%s) connected, %d of %d", number, peer.c_str(), static_cast<int>(clients.open.size()),
            limits.max_clients);
    }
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
