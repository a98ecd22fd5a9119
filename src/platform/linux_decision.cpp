// The Linux platform's decision, at load, of how the library reaches the
// ports: ioperm on the card's five ports for the calling thread; where that
// is refused, /dev/port; else nothing. In a library of its own
// (morvante_port_access) with its explanation (linux_reason.cpp), so that the
// card library takes it at load and adcread takes it again to say which path
// the library took: it depends only on the process's privileges and the
// kernel, so both get the same answer.
#include "platform/linux.h"

#include "platform/linux_sys.h"

namespace morvante::platform::linux_ports {

PortAccess decide_port_access(int* dev_port_fd) {
    PortAccess access;
    *dev_port_fd = -1;
    access.ioperm_error = linux_sys::ioperm_on(card_first_port, card_port_count);
    if (access.ioperm_error == 0) {
        access.path = PortPath::direct;
        return access;
    }
    const int fd = linux_sys::open_dev_port();
    if (fd >= 0) {
        access.path = PortPath::dev_port;
        *dev_port_fd = fd;
    } else {
        access.path = PortPath::none;
        access.dev_port_error = -fd;
    }
    return access;
}

}  // namespace morvante::platform::linux_ports
