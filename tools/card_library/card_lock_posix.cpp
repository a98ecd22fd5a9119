// The card's hold on Linux: abstract UNIX socket names (card_lock.h).
#include "card_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace morvante::card_library {

namespace {

// Binds a new socket to the abstract `name`; its descriptor, or -errno.
int bind_abstract(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t n = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), n);  // sun_path[0] = '\0': abstract
    if (bind(fd, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
        const int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

std::string this_program() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "";
    const std::string whole(path, static_cast<std::size_t>(n));
    return whole.substr(whole.rfind('/') + 1);
}

// The owner, from the name it bound beside the hold: /proc/net/unix lists
// abstract names with a leading '@', last on each line.
Holder owner_of_the_card() {
    Holder owner;
    std::ifstream sockets("/proc/net/unix");
    const std::string prefix = std::string("@") + card_owner_prefix;
    for (std::string line; std::getline(sockets, line);) {
        const std::size_t at = line.find(prefix);
        if (at == std::string::npos)
            continue;
        const std::string rest = line.substr(at + prefix.size());  // PID/PROGRAM
        const std::size_t slash = rest.find('/');
        owner.pid = std::strtol(rest.c_str(), nullptr, 10);
        owner.program = slash == std::string::npos ? "" : rest.substr(slash + 1);
        break;
    }
    return owner;
}

int held = -1;  // the hold's descriptor, open until the process ends

}  // namespace

Hold hold_the_card(Holder& owner) {
    if (held >= 0)
        return Hold::ours;
    const int fd = bind_abstract(card_hold_name);
    if (fd == -EADDRINUSE) {
        owner = owner_of_the_card();
        return Hold::another;
    }
    if (fd < 0)
        return Hold::not_taken;
    held = fd;
    // Who holds it, for a refused one to name: not needed for the hold itself.
    bind_abstract(card_owner_prefix + std::to_string(getpid()) + "/" + this_program());
    return Hold::ours;
}

bool held_by_another(Holder& owner) {
    if (held >= 0)
        return false;
    // /proc/net/unix lists the hold's name, '@' and the name last on its line.
    std::ifstream sockets("/proc/net/unix");
    const std::string hold = std::string("@") + card_hold_name;
    for (std::string line; std::getline(sockets, line);)
        if (line.size() >= hold.size() && line.compare(line.size() - hold.size(), hold.size(), hold) == 0) {
            owner = owner_of_the_card();
            return true;
        }
    return false;
}

}  // namespace morvante::card_library
