// What adcserve needs of the system beyond the tools' threads
// (common/threads.h), the same on each (sockets_posix.cpp,
// sockets_win32.cpp): TCP sockets that never block, and the machine's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvante::adcserve {

// This machine's name, for the metrics' labels.
std::string host_name();

// The names this machine goes by as its system is set up, for the HTTP
// side's Host check (http_request.h, known_host), read once when the HTTP
// side is made: its host name; on Linux the names /etc/hosts gives it and
// its name in each domain of /etc/resolv.conf (`domain`, `search`); on
// Windows its DNS host name and full DNS name. Each in lower case, without
// a trailing dot. No DNS query: a server started with the network down
// starts at once, and a name only the lab's DNS gives is --http-host's.
std::vector<std::string> machine_names();

// `size` bytes from the system's random generator (for the HTTP side's
// token); false with why where it has none.
bool random_bytes(unsigned char* into, std::size_t size, std::string& why);

// ---- Sockets -------------------------------------------------------------------

using Socket = std::intptr_t;
constexpr Socket no_socket = -1;

// Once, before any socket (WSAStartup on Windows); false with the reason.
bool start_network(std::string& why);

// A listening TCP socket on `host` (a numeric IPv4 or IPv6 address, or a
// name) and `port`. `loopback` says whether every address it took is one
// (127.0.0.0/8, ::1): anything else is reachable from other hosts.
Socket listen_on(const std::string& host, int port, bool& loopback, std::string& why);

// The port a listening socket took (for a port 0 that the system chose).
int port_of(Socket listener);

// A connection, once one comes within `seconds`; no_socket otherwise.
// `peer` names the other end ("127.0.0.1:40312", "[::1]:40312").
Socket accept_within(Socket listener, double seconds, std::string& peer);

// Waits up to `seconds` until `s` has something to read or, with `writing`,
// room to write. Sets what it has.
void wait_socket(Socket s, bool writing, double seconds, bool& readable, bool& writable);

// Waits up to `seconds` for room to write only (a socket whose other end
// has ended its sending reads as ready at once, and would not wait).
bool wait_writable(Socket s, double seconds);

// What is there to read, without waiting: > 0 bytes, 0 nothing yet, < 0 the
// other end has ended its sending (it may still read), or the connection
// failed (the next send says so).
long receive_some(Socket s, char* into, std::size_t most);

// Writes what the socket takes without waiting: the bytes taken, 0 none yet,
// < 0 the connection failed.
long send_some(Socket s, const char* from, std::size_t size);

// How the other end stands, without reading what it sent. TCP does not tell
// a client that has ended its sending and waits for its answers from one
// that has closed the connection: both are `ended`, until a send fails.
enum class Peer { open, ended, failed };
Peer peer_state(Socket s);

// Stops both directions, so that a thread waiting on `s` wakes at once.
void shut_socket(Socket s);
// Ends this side's sending (the other end reads its end) and keeps reading.
void shut_sending(Socket s);
void close_socket(Socket s);

}  // namespace morvante::adcserve
