// What a socket address says, in the same words on each system: whether it
// is a loopback address, its text for the log, its port; and this
// machine's names, from its system's configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace morvante::adcserve {

// 127.0.0.0/8, ::1, or ::ffff:127.x.y.z.
bool is_loopback(const sockaddr* address);

// "127.0.0.1:5025", "[::1]:5025"; "?" where the system cannot say.
std::string name_of(const sockaddr* address, int size);

// The port, in this machine's byte order.
int port_in(const sockaddr* address);

// This machine's names from what the system says (`given`: its host name,
// and where the system has one, its full DNS name) and the text of its
// hosts file and its resolver's configuration (/etc/hosts,
// /etc/resolv.conf; "" where there is none): each given name and its
// first label; every name of a hosts line that names one of them (its
// full name and aliases: "127.0.1.1 lab-pc-3.physics.example lab-pc-3");
// and the first label in each domain the resolver names (`domain`,
// `search`). In lower case, without a trailing dot, each once; none that
// is no DNS name.
std::vector<std::string> names_in_configuration(const std::vector<std::string>& given, std::string_view hosts,
                                                std::string_view resolver);

}  // namespace morvante::adcserve
