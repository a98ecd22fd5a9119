#include "addresses.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <wspiapi.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace morvante::adcserve {

bool is_loopback(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6) {
        unsigned char a[16];
        std::memcpy(a, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(a, one, 16) == 0 || (std::memcmp(a, mapped, 12) == 0 && a[12] == 127);
    }
    return false;
}

std::string name_of(const sockaddr* address, int size) {
    char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
    if (getnameinfo(address, static_cast<socklen_t>(size), host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    std::string name;
    if (address->sa_family == AF_INET6)
        name.append("[").append(host).append("]");
    else
        name.append(host);
    return name.append(":").append(port);
}

int port_in(const sockaddr* address) {
    return address->sa_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port)
                                          : ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
}

}  // namespace morvante::adcserve
