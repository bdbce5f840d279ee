// The simulated kernel.
#include "sim_kernel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vhost {

long SimKernel::sys_info(int cmd, char *buf, long count) {
    const std::string *answer = nullptr;
    if (cmd == SI_MACHINE) answer = &machine_;
    else if (cmd == SI_RELEASE) answer = &release_;
    if (answer == nullptr || answer->empty()) {
        errno = EINVAL;
        return -1;
    }
    if (buf != nullptr && count > 0) {
        std::snprintf(buf, static_cast<size_t>(count), "%s", answer->c_str());
    }
    return static_cast<long>(answer->size() + 1);
}

void *SimKernel::kvm_open(const char *) {
    errno = ENOSYS;
    return nullptr;
}
int SimKernel::kvm_nlist(void *, NlistEntry *nl) {
    for (; nl != nullptr && nl->n_name != nullptr; ++nl) nl->n_type = 0;
    return -1;
}
long SimKernel::kvm_kread(void *, uint64_t, void *, size_t) {
    errno = EFAULT;
    return -1;
}

KstatCtl *SimKernel::kstat_open() {
    errno = ENOSYS;
    return nullptr;
}
Kstat *SimKernel::kstat_lookup(KstatCtl *, const char *, int, const char *) {
    errno = ENOENT;
    return nullptr;
}
int SimKernel::kstat_read(KstatCtl *, Kstat *, void *) {
    errno = EIO;
    return -1;
}
int SimKernel::kstat_close(KstatCtl *) { return 0; }

}  // namespace vhost
