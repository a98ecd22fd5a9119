// adcserve's sockets on Linux (sockets.h).
#include "sockets.h"

#include "addresses.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace morvante::adcserve {

// gethostname is given one byte less than the buffer, so the zeroed last byte always ends the
// string even when a long name is cut; a failure or an empty name gives "localhost".
std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

namespace {

// A small configuration file's text, 1 MiB at most; "" where it cannot be read.
std::string small_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char chunk[4096];
    // Reads 4 KiB at a time until the stream fails, which the short read at the end of the file
    // does; gcount adds that last partial chunk. A file that cannot be opened leaves the stream
    // failed at once, so the loop never runs and the text stays empty.
    while (in && text.size() < (1u << 20)) {
        in.read(chunk, sizeof chunk);
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

}  // namespace

std::vector<std::string> machine_names() {
    char name[256] = {};
    std::vector<std::string> given;
    if (gethostname(name, sizeof name - 1) == 0 && name[0])
        given.push_back(name);
    // The host name, if there is one, and the raw text of the two files go to
    // names_in_configuration, which makes the list; a missing file is passed as empty text.
    return names_in_configuration(given, small_file("/etc/hosts"), small_file("/etc/resolv.conf"));
}

bool random_bytes(unsigned char* into, std::size_t size, std::string& why) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    std::size_t got = 0;
    // read may return fewer bytes than asked, so this loops until all are there; a read broken by
    // a signal (EINTR) adds nothing and is tried again, and any other failure or end of file stops
    // it short. An open that fails skips the loop, so any nonzero size then gives false.
    while (fd >= 0 && got < size) {
        const ssize_t n = read(fd, into + got, size - got);
        if (n <= 0 && errno != EINTR)
            break;
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (fd >= 0)
        close(fd);
    // why is written whatever the outcome and means something only with false.
    why = "/dev/urandom gives no random bytes";
    return got == size;
}

// ---- Sockets -------------------------------------------------------------------

bool start_network(std::string&) {
    // A client that goes away while an answer is written to it is a failed
    // send, not the end of the server (nor is a closed standard error).
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

Socket listen_on(const std::string& host, int port, bool& loopback, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
        why = "no such address, " + host + ": " + gai_strerror(e);
        return no_socket;
    }
    why = "no address of " + host;
    // Each address the name resolves to is tried in order; the first that binds and listens is
    // returned, and why keeps the last failure when none does.
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            why = std::strerror(errno);
            continue;
        }
        const int on = 1;
        // SO_REUSEADDR lets a restarted server bind a port whose old connections still linger in
        // TIME_WAIT.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && listen(s, 64) == 0) {
            loopback = is_loopback(a->ai_addr);
            // The listener does not block, so an accept after poll has reported a connection that
            // has since gone returns at once instead of hanging.
            fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
            freeaddrinfo(found);
            return s;
        }
        why = "cannot listen on " + name_of(a->ai_addr, static_cast<int>(a->ai_addrlen)) + ": " +
              std::strerror(errno);
        close(s);
    }
    freeaddrinfo(found);
    return no_socket;
}

int port_of(Socket listener) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return port_in(reinterpret_cast<sockaddr*>(&address));
}

Socket accept_within(Socket listener, double seconds, std::string& peer) {
    bool readable = false, writable = false;
    wait_socket(listener, false, seconds, readable, writable);
    if (!readable)
        return no_socket;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // accept4 makes the new socket non-blocking and close-on-exec in the same call.
    const int s = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address), &size,
                          SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0)
        return no_socket;
    const int on = 1;
    // Answers are short lines, each awaited by its client: sent at once.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    peer = name_of(reinterpret_cast<sockaddr*>(&address), static_cast<int>(size));
    return s;
}

void wait_socket(Socket s, bool writing, double seconds, bool& readable, bool& writable) {
    pollfd p{static_cast<int>(s), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    // Rounded up to whole milliseconds, so a short positive wait is not turned into none: 0.0015 s
    // gives 2 ms and 0.0001 s gives 1 ms. Zero or less polls without waiting.
    const int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000 + 0.999);
    readable = writable = false;
    if (poll(&p, 1, ms) <= 0)
        return;
    // A closed or failed connection reads as readable: the read says which.
    readable = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    writable = (p.revents & POLLOUT) != 0;
}

long receive_some(Socket s, char* into, std::size_t most) {
    const ssize_t n = recv(static_cast<int>(s), into, most, 0);
    if (n > 0)
        return static_cast<long>(n);
    // recv's 0 (the other end's orderly end) and real errors both fall through to -1; only a
    // would-block or interrupted call means nothing yet.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1;
}

long send_some(Socket s, const char* from, std::size_t size) {
    // MSG_NOSIGNAL keeps a send on a closed connection from raising SIGPIPE, on top of the SIG_IGN
    // in start_network.
    const ssize_t n = send(static_cast<int>(s), from, size, MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

bool wait_writable(Socket s, double seconds) {
    pollfd p{static_cast<int>(s), POLLOUT, 0};
    const int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000 + 0.999);
    // A failed connection reads as writable: the send says so.
    return poll(&p, 1, ms) > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

Peer peer_state(Socket s) {
    char byte;
    // Peeking one byte leaves it for receive_some; data waiting reads as open even if the end of
    // the stream follows it.
    const ssize_t n = recv(static_cast<int>(s), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return Peer::open;
    if (n == 0)
        return Peer::ended;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Peer::open : Peer::failed;
}

void shut_socket(Socket s) { shutdown(static_cast<int>(s), SHUT_RDWR); }
void shut_sending(Socket s) { shutdown(static_cast<int>(s), SHUT_WR); }
void close_socket(Socket s) { close(static_cast<int>(s)); }

}  // namespace morvante::adcserve
