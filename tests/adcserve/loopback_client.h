// A test's client of a server on loopback, and the lines of the server's
// log that name it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace morvante::test {

// A connection to 127.0.0.1:`port`.
inline int connect_to(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    return s;
}

// "127.0.0.1:PORT", the client's end of `s`, as the server's log names it.
inline std::string peer_of(int s) {
    sockaddr_in at{};
    socklen_t size = sizeof at;
    getsockname(s, reinterpret_cast<sockaddr*>(&at), &size);
    return "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
}

// The lines of `log` that name `peer` ("(127.0.0.1:40312)").
inline std::vector<std::string> lines_naming(const std::string& log, const std::string& peer) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("(" + peer + ")") != std::string::npos)
            found.push_back(line);
    return found;
}

}  // namespace morvante::test
