// edac_kstat.h - kernel statistics of memory ECC counters served from EDAC.
//
// Linux reports memory errors through EDAC, under
// <root>/sys/devices/system/edac/mc/mc<N>/.  Each memory module found there
// becomes one statistic "mm":<i>:"ecc-info" (named values: the module's
// name as a string, its corrected count, its uncorrected count, and 0), and
// "unix":0:"ecc-info" says how many there are (named values: layout version
// 2, capacity and entry count, both the number of modules).
//
// Modules, per controller in numeric order:
//  - dimm<M>/ (or rank<M>/) directories: dimm_ce_count, dimm_ue_count,
//    named by dimm_label, or "mc<N>/dimm<M>" where the label is empty;
//  - otherwise csrow<K>/ directories: one module per channel with a
//    ch<J>_ce_count file (corrected count of that channel, named by
//    ch<J>_dimm_label or "mc<N>/csrow<K>/ch<J>"); a row without channel
//    files is one module "mc<N>/csrow<K>" with ce_count and ue_count;
//  - always last, "mc<N>/noinfo": the controller's ce_noinfo_count and
//    ue_noinfo_count (errors EDAC could not attribute to a module), plus the
//    uncorrected counts of rows split into channels, which EDAC counts per
//    row only.
// A counter file that is missing, empty, unreadable, not a decimal number
// or beyond 64 bits reads 0.  The whole tree is read at kstat_open, so one
// open handle gives a consistent view.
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
    // Fails with ENOENT where no memory controller is present.
    KstatCtl *open();
    Kstat *lookup(KstatCtl *kc, const char *module, int inst, const char *name);
    int read(KstatCtl *kc, Kstat *ks, void *buf);
    int close(KstatCtl *kc);

private:
    LinuxHost &host_;
};

}  // namespace vhost

#endif
