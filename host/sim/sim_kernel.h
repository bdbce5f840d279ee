// sim_kernel.h - the simulated kernel: machine class and release, kernel
// memory with its symbols, and kernel statistics.
#ifndef VIRADODE_SIM_KERNEL_H
#define VIRADODE_SIM_KERNEL_H

#include <string>

#include "host.h"

namespace vhost {

class SimKernel {
public:
    // Machine class and release answered by sys_info ("" answers -1).
    void set_machine(const std::string &m) { machine_ = m; }
    void set_release(const std::string &r) { release_ = r; }

    long sys_info(int cmd, char *buf, long count);

    void *kvm_open(const char *errprefix);
    int kvm_nlist(void *kd, NlistEntry *nl);
    long kvm_kread(void *kd, uint64_t addr, void *buf, size_t n);

    KstatCtl *kstat_open();
    Kstat *kstat_lookup(KstatCtl *kc, const char *module, int inst, const char *name);
    int kstat_read(KstatCtl *kc, Kstat *ks, void *buf);
    int kstat_close(KstatCtl *kc);

private:
    std::string machine_ = "x86_64";
    std::string release_ = "6.1.0";
};

}  // namespace vhost

#endif
