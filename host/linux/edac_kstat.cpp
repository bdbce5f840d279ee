// Kernel statistics from EDAC.
#include "edac_kstat.h"

#include <cerrno>

#include "linux_host.h"

namespace vhost {

bool EdacKstat::present() { return false; }

KstatCtl *EdacKstat::open() {
    errno = ENOSYS;
    return nullptr;
}

Kstat *EdacKstat::lookup(KstatCtl *, const char *, int, const char *) {
    errno = ENOENT;
    return nullptr;
}

int EdacKstat::read(KstatCtl *, Kstat *, void *) {
    errno = EINVAL;
    return -1;
}

int EdacKstat::close(KstatCtl *) { return 0; }

}  // namespace vhost
