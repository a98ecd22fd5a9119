// The one way into adcserve, for every port it listens on (SCPI, --http,
// --metrics): each listener's thread accepts; each connection is admitted
// onto its side's registry, takes the place of the one that has waited
// longest for its next request (where its side evicts), or is refused in
// its side's words; an admitted one talks on a thread of its own and leaves
// the registry at its end; at the stop every one is shut and waited for.
// The log's lines of all of it are said here, in each side's words.
#pragma once

#include "common/threads.h"
#include "sockets.h"

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace morvante::adcserve {

class Connections;
class Refusals;  // connections refused, each told why (connections.cpp)

// Writes what the socket takes within `seconds`: a last line before a close,
// a refusal.
void send_within(Socket s, const std::string& text, double seconds);

// One connection, on its side's registry from its admission to its
// thread's end. Each side's connection derives from it with what its
// conversation needs.
class Connection {
public:
    Connection(Socket socket, std::string peer, long long number)
        : socket(socket), peer(std::move(peer)), number(number), waiting_since_s(host::now_s()) {}
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The conversation, on the connection's own thread: why it ended, for
    // the log, or "" where it ended as connections do.
    virtual std::string talk() = 0;
    // After the conversation: the socket closed (the registry deletes the
    // connection next).
    virtual void close() { close_socket(socket); }

    Connections& connections() const { return *connections_; }

    const Socket socket;
    const std::string peer;   // "127.0.0.1:40312"
    const long long number;   // its side's count of connections accepted, for the log

private:
    friend class Connections;
    Connections* connections_ = nullptr;
    // Under the registry's lock: whether a request is being answered, since
    // when it has waited for its next one, and whether it was closed for a
    // newer one.
    bool answering = false;
    double waiting_since_s;
    bool evicted = false;
};

// What a side is, to its way in: its bound, what one past it meets, and
// the log's words. Each line the log says of a connection reads
// "adcserve: <prefix><noun> <number> (<peer>) <what>".
struct Side {
    const char* prefix;  // "", "http: "
    const char* noun;    // "client", "connection"
    int most;            // connections at once
    // One past `most` takes the place of the connection that has waited
    // longest for a request (HTTP: a connection kept alive, or whose head
    // is unfinished, costs its client nothing to hold), and is refused only
    // where every one is busy answering; else (SCPI: a client's session is
    // its settings and its error queue) it is refused at once.
    bool evicts;
    // The drops said a few a window, then one line that counts the rest:
    // a client that opens thousands of connections cannot flood the log.
    bool limited;
    bool says_connected;       // "connected, 3 of 8": SCPI's clients are few, and each is a session
    std::string full_said;     // why one past `most` is refused, for the log
    std::string full_reply;    // what it is sent
    std::string no_thread_reply;  // what one the system gives no thread is sent ...
    std::string no_thread_said;   // ... and the log's words of it
    std::string ended;            // the log's verb of a connection's end ("closed", "dropped")
};

// Makes a side's connection for a socket just accepted.
using MakeConnection = std::function<Connection*(Socket s, const std::string& peer, long long number)>;

// The connections of one side: the SCPI port's, or the HTTP side's, whose
// --http and --metrics ports share one registry and one bound. Made once,
// never freed: a connection may end after its listener's thread has, just
// before the process does.
class Connections {
public:
    Connections(Side side, const std::atomic<int>* stop) : side_(std::move(side)), stop_(stop) {}

    // Accepts on `listener` until the stop, each connection admitted or
    // refused; then closes every one (close_all). On the listener's thread;
    // several listeners may share a registry.
    void accept_on(Socket listener, const MakeConnection& make);
    // Every connection shut, and gone within half a second: each sees the
    // stop within a tenth of a second anyway, and a shut socket wakes one
    // that waits to write.
    void close_all();
    // Whether no connection is open.
    bool none_open();

    // Marks `c` answering a request, or waiting for its next (since now);
    // false where it was closed for a newer one meanwhile (its socket is
    // shut).
    bool mark(Connection& c, bool answering);

    // One line of the log about `c`, after its number and peer (": GET /
    // failed: ...", " dropped: ..."), as its side says it.
    void say_of(const Connection& c, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;

private:
    void admit(Socket s, const std::string& peer, const MakeConnection& make, Refusals& refused);
    bool make_room(long long number, const std::string& peer);
    void say_about(long long number, const std::string& peer, const std::string& what);
    static void connection_main(void* connection);
    void ended(Connection& c, const std::string& why);

    const Side side_;
    const std::atomic<int>* const stop_;
    host::Mutex lock_;
    std::vector<Connection*> open_;  // each removes itself at its end
    host::Wake gone_;                // raised as one does
    long long accepted_ = 0;

    // The limited log's window: lines said in it, and those not said.
    host::Mutex log_lock_;
    double window_s_ = -1e9;
    int said_ = 0;
    long long unsaid_ = 0;
};

// One connection's conversation (`talk`, which gives why it ended), on the
// connection's own thread, SCPI's or HTTP's. Whatever throws in it (a
// parser, a command, a page's handler, memory run out) becomes its why and
// ends that connection alone, said in the log: a throw past this would end
// the process, every other client and a recording under way with it.
template <class Talk>
std::string held_to_its_connection(Talk&& talk) {
    try {
        return talk();
    } catch (const std::exception& e) {
        return std::string("the server failed on it: ") + e.what();
    } catch (...) {
        return "the server failed on it: an exception of no standard kind";
    }
}

}  // namespace morvante::adcserve
