// eccinfo_fma.h - the fault-manager source of ECC snapshots and the loading
// of the fault manager's log library (snapshot module).
#ifndef VIRADODE_ECCINFO_FMA_H
#define VIRADODE_ECCINFO_FMA_H

#include "fmd_log.h"
#include "viradode.h"

// Path of the fault manager's log library and of its error log.
inline constexpr const char *kFmdLogLibPath = "/usr/lib/fm/libfmd_log.so";
inline constexpr const char *kFmdErrlogPath = "/var/fm/fmd/errlog";

// Fill info with every memory-error event of the error log: 0, or -1 with
// nothing attached to info.  Called with the snapshot lock held.
int read_fma_ecc(kro_ecc_info_t *info);

// Record callback of read_fma_ecc: keeps a copy of a memory-error event in
// the snapshot arg.  0, or -1 when the event array cannot be grown (the
// snapshot keeps what it had).
int update_fma_ei(fmd_log_t *lp, const fmlog_rec_t *rp, void *arg);

// Add the event's time of day to a copied event list.
void add_fma_tod(nvlist_t *nvl, const fmlog_rec_t *rp);

// Open the host's error log with the loaded log library (the api must be
// loaded); NULL with *errp set.
fmd_log_t *open_fma_errlog(int *errp);

// Forget what the snapshot source kept between snapshots (its log handle
// and events).  With the snapshot lock held, or while no snapshot runs.
void reset_fma_collection();

#endif
