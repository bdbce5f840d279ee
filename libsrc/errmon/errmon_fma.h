// errmon_fma.h - the fault-manager error-log monitor thread and the
// callbacks it hands to the log library's iteration (monitor module).
#ifndef VIRADODE_ERRMON_FMA_H
#define VIRADODE_ERRMON_FMA_H

#include "errmon_int.h"
#include "fmd_log.h"

// Record callback of the first pass: moves past what the log holds.
int skip_rec(fmd_log_t *lp, const fmlog_rec_t *rp, void *arg);
// Error callback of every pass: a malformed record is skipped.
int skip_error(fmd_log_t *lp, int err, void *arg);
// Record callback of the later passes (arg: the monitor's uopts_t): calls
// the monitor back for a processor, ASIC or I/O error report.  0, or -1
// when no snapshot can be made.
int proc_fma_err(fmd_log_t *lp, const fmlog_rec_t *rp, void *arg);

#endif
