/*
 * Answers questions about socket addresses in the same way on Windows and POSIX systems: whether
 * an address is a loopback one, its numeric text for the log, and its port. It also gathers this
 * machine's own names. names_in_configuration() starts from the names the system gives and their
 * first labels. It then adds every name on a hosts-file line that carries one of those names, and
 * joins each one-label name to each domain the resolver file lists. add_name() runs every
 * candidate through http::dns_name() and http::plain_name(), so the list holds only DNS names,
 * each once, in the order they were first found.
 */
#include "addresses.h"

#include "http_request.h"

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
#include <sstream>

namespace morvante::adcserve {

bool is_loopback(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6) {
        unsigned char a[16];
        std::memcpy(a, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // Matches ::1 exactly, or the IPv4-mapped prefix ::ffff: followed by a first IPv4 byte of
        // 127.
        return std::memcmp(a, one, 16) == 0 || (std::memcmp(a, mapped, 12) == 0 && a[12] == 127);
    }
    return false;
}

// Both host and port come out numeric, so no lookup is made. An IPv6 host is wrapped in brackets
// so that the colon before the port can't be mistaken for one of its own colons.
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
    // Any family but AF_INET6 is read as an IPv4 sockaddr_in.
    return address->sa_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port)
                                          : ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
}

namespace {

// The words of each line of `text`, a comment (from '#', or ';' where
// `semicolon`) taken off.
std::vector<std::vector<std::string>> lines_of_words(std::string_view text, bool semicolon) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        // Where there is no comment, find_first_of gives npos and substr keeps the whole line.
        const std::size_t comment = line.find_first_of(semicolon ? "#;" : "#");
        std::istringstream words(line.substr(0, comment));
        std::vector<std::string> found;
        for (std::string word; words >> word;)
            found.push_back(word);
        // Blank and comment-only lines are dropped, so every line returned has at least one word.
        if (!found.empty())
            lines.push_back(std::move(found));
    }
    return lines;
}

void add_name(std::vector<std::string>& names, std::string_view name) {
    // Skips anything that is not a DNS name, and any name whose plain form is already in the list.
    if (!http::dns_name(name))
        return;
    const std::string plain = http::plain_name(name);
    for (const std::string& n : names)
        if (n == plain)
            return;
    names.push_back(plain);
}

// "lab-pc-3.physics.example" gives "lab-pc-3". A name with no dot is kept whole, because npos
// makes substr take all of it.
std::string first_label(std::string_view name) { return http::plain_name(name.substr(0, name.find('.'))); }

}  // namespace

std::vector<std::string> names_in_configuration(const std::vector<std::string>& given, std::string_view hosts,
                                                std::string_view resolver) {
    std::vector<std::string> names;
    for (const std::string& name : given) {
        add_name(names, name);
        add_name(names, first_label(name));
    }
    // A snapshot taken before the hosts file is read: a hosts line matches only on the given names
    // and their labels, never on names that hosts lines added.
    const std::vector<std::string> own = names;
    const auto is_own = [&](const std::string& word) {
        for (const std::string& n : own)
            if (http::plain_name(word) == n)
                return true;
        return false;
    };
    for (const std::vector<std::string>& line : lines_of_words(hosts, false)) {
        bool names_it = false;
        // Word 0 of a hosts line is the address, so only the words after it are names.
        for (std::size_t i = 1; i < line.size(); ++i)
            names_it = names_it || is_own(line[i]);
        for (std::size_t i = 1; names_it && i < line.size(); ++i)
            add_name(names, line[i]);
    }
    std::vector<std::string> labels;
    for (const std::string& name : own)
        if (name.find('.') == std::string::npos)
            labels.push_back(name);
    for (const std::vector<std::string>& line : lines_of_words(resolver, true)) {
        if (line[0] != "domain" && line[0] != "search")
            continue;
        for (std::size_t i = 1; i < line.size(); ++i)
            for (const std::string& label : labels)
                if (line[i] != ".")
                    add_name(names, label + "." + http::plain_name(line[i]));
    }
    return names;
}

}  // namespace morvante::adcserve
