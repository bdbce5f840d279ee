// edac_kstat.h - kernel statistics of memory ECC counters served from EDAC.
#ifndef VIRADODE_EDAC_KSTAT_H
#define VIRADODE_EDAC_KSTAT_H

#include "host.h"

namespace vhost {

class LinuxHost;

class EdacKstat {
public:
    explicit EdacKstat(LinuxHost &h) : host_(h) {}
    // True when EDAC memory controllers are present under the host's root.
    bool present();
    KstatCtl *open();
    Kstat *lookup(KstatCtl *kc, const char *module, int inst, const char *name);
    int read(KstatCtl *kc, Kstat *ks, void *buf);
    int close(KstatCtl *kc);

private:
    LinuxHost &host_;
};

}  // namespace vhost

#endif
