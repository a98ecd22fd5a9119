// What a socket address says, in the same words on each system: whether it
// is a loopback address, its text for the log, its port.
#pragma once

#include <string>

struct sockaddr;

namespace morvante::adcserve {

// 127.0.0.0/8, ::1, or ::ffff:127.x.y.z.
bool is_loopback(const sockaddr* address);

// "127.0.0.1:5025", "[::1]:5025"; "?" where the system cannot say.
std::string name_of(const sockaddr* address, int size);

// The port, in this machine's byte order.
int port_in(const sockaddr* address);

}  // namespace morvante::adcserve
