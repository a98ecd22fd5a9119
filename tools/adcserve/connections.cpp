#include "connections.h"

#include "common/text.h"
#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace morvante::adcserve {

// Connections refused, each told why: its socket is kept until the client
// closes it (or a second has passed), as a close with the client's first
// line unread would reset the connection and could drop the text that says
// why. At most 32: a flood closes the oldest first. One listener's, on its
// thread.
class Refusals {
public:
    void refuse(Socket s, const std::string& said);
    // Reads and drops what the refused clients sent; closes those that have
    // closed, or had their second (all of them, with `all`).
    void let_go(bool all);
    bool empty() const { return refused_.empty(); }

private:
    struct Refused {
        Socket socket;
        double until_s;
    };
    std::vector<Refused> refused_;
};

namespace {

constexpr std::size_t most_refused = 32;
constexpr double refused_kept_s = 1.0;
// The log's drops on a limited side: this many lines a window, then one
// that counts the rest.
constexpr int drops_said_per_window = 20;
constexpr double drop_window_s = 10;

}  // namespace

void Refusals::refuse(Socket s, const std::string& said) {
    if (refused_.size() >= most_refused) {
        close_socket(refused_.front().socket);
        refused_.erase(refused_.begin());
    }
    send_within(s, said, 0.5);
    shut_sending(s);
    refused_.push_back(Refused{s, host::now_s() + refused_kept_s});
}

void Refusals::let_go(bool all) {
    char chunk[4096];
    for (std::size_t i = 0; i < refused_.size();) {
        // A few reads a turn: a client that sends without end cannot hold
        // the server's accepting here.
        long n = 0;
        for (int reads = 0; reads < 16 && (n = receive_some(refused_[i].socket, chunk, sizeof chunk)) > 0; ++reads) {
        }
        if (all || n < 0 || host::now_s() > refused_[i].until_s) {
            close_socket(refused_[i].socket);
            refused_.erase(refused_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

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

void Connections::accept_on(Socket listener, const MakeConnection& make) {
    Refusals refused;
    while (!*stop_) {
        refused.let_go(false);
        std::string peer;
        // Refused clients are read more often, so that one that closes is
        // let go at once.
        const Socket s = accept_within(listener, refused.empty() ? 0.1 : 0.02, peer);
        if (s != no_socket)
            admit(s, peer, make, refused);
    }
    refused.let_go(true);
    close_all();
}

void Connections::admit(Socket s, const std::string& peer, const MakeConnection& make, Refusals& refused) {
    host::Locked hold(lock_);
    const long long number = ++accepted_;
    if (!make_room(number, peer)) {
        refused.refuse(s, side_.full_reply);
        say_about(number, peer, " refused: " + side_.full_said);
        return;
    }
    // Said before its thread starts, which may end it and say so at once.
    if (side_.says_connected)
        say_about(number, peer,
                  " connected, " + std::to_string(open_.size() + 1) + " of " + std::to_string(side_.most));
    Connection* c = make(s, peer, number);
    c->connections_ = this;
    open_.push_back(c);
    if (!host::start_thread(connection_main, c)) {
        open_.pop_back();
        delete c;
        refused.refuse(s, side_.no_thread_reply);
        say_about(number, peer, " " + side_.no_thread_said);
    }
}

// Makes room for one more connection where the bound is reached: on a side
// that evicts, the one that has waited longest for a request is shut. False
// where there is no room: the side does not evict, or every one is busy
// answering. Under the lock.
bool Connections::make_room(long long number, const std::string& peer) {
    int live = 0;
    Connection* longest = nullptr;
    for (Connection* c : open_) {
        if (c->evicted)
            continue;
        ++live;
        if (!c->answering && (!longest || c->waiting_since_s < longest->waiting_since_s))
            longest = c;
    }
    if (live < side_.most)
        return true;
    if (!side_.evicts || !longest)
        return false;
    longest->evicted = true;
    shut_socket(longest->socket);
    say_of(*longest, " closed after %.1f s without a request: %d %ss already, for %s %lld (%s)",
           host::now_s() - longest->waiting_since_s, side_.most, side_.noun, side_.noun, number, peer.c_str());
    return true;
}

void Connections::connection_main(void* connection) {
    Connection& c = *static_cast<Connection*>(connection);
    const std::string why = held_to_its_connection([&c] { return c.talk(); });
    c.connections().ended(c, why);
}

// A connection closed for a newer one (make_room) has its line in the log
// already: whatever its own thread then sees (its socket shut, a request
// of its ended unfinished) follows from that, and is no drop of its own.
// Said again, it would spend the log's lines twice.
void Connections::ended(Connection& c, const std::string& why) {
    bool evicted = false;
    {
        host::Locked hold(lock_);
        evicted = c.evicted;
    }
    if (!why.empty() && !evicted)
        say_about(c.number, c.peer, " " + side_.ended + ": " + why);
    {
        // Out of the registry first: close_all shuts only sockets on it.
        host::Locked hold(lock_);
        for (std::size_t i = 0; i < open_.size(); ++i)
            if (open_[i] == &c) {
                open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        gone_.raise();
    }
    c.close();
    delete &c;
}

void Connections::close_all() {
    {
        host::Locked hold(lock_);
        for (Connection* c : open_)
            shut_socket(c->socket);
    }
    host::wait_until(lock_, gone_, host::Deadline(0.5), [this] { return open_.empty(); });
}

bool Connections::none_open() {
    host::Locked hold(lock_);
    return open_.empty();
}

bool Connections::mark(Connection& c, bool answering) {
    host::Locked hold(lock_);
    c.answering = answering;
    if (!answering)
        c.waiting_since_s = host::now_s();
    return !c.evicted;
}

void Connections::say_of(const Connection& c, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string what = text::vprinted(format, args);
    va_end(args);
    say_about(c.number, c.peer, what);
}

void Connections::say_about(long long number, const std::string& peer, const std::string& what) {
    long long unsaid = 0;
    bool said = true;
    if (side_.limited) {
        host::Locked hold(log_lock_);
        const double now = host::now_s();
        if (now - window_s_ > drop_window_s) {
            window_s_ = now;
            said_ = 0;
            unsaid = unsaid_;
            unsaid_ = 0;
        }
        said = said_ < drops_said_per_window;
        if (said)
            ++said_;
        else
            ++unsaid_;
    }
    if (unsaid > 0)
        say("adcserve: %s%lld more %ss dropped, not said each", side_.prefix, unsaid, side_.noun);
    if (said)
        say("adcserve: %s%s %lld (%s)%s", side_.prefix, side_.noun, number, peer.c_str(), what.c_str());
}

}  // namespace morvante::adcserve
