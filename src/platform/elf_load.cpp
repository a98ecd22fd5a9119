// Start and stop of the platform in an ELF shared object (or program): the
// object's constructor runs on the loading thread when dlopen or the dynamic
// linker maps it, before the host can call any export; its destructor when
// dlclose unmaps it, or at exit.
#include "platform/platform.h"

namespace {

__attribute__((constructor)) void library_loaded() {
    morvante::platform::backend.start();
}

// Run by dlclose (or at exit), after the host's last call.
__attribute__((destructor)) void library_unloaded() {
    morvante::platform::backend.stop();
}

}  // namespace
