// The fault-manager error-log monitor: follows the error log and calls the
// monitor back once for each processor, ASIC or I/O error report added
// after the monitor started, with a snapshot that holds that report alone.
#include "errmon_fma.h"

#include "eccinfo_fma.h"
#include "host.h"

using vhost::host;

namespace {

// Classes reported by the monitor, tried in this order.
const char *const fma_class_patterns[] = {
    "ereport.cpu.*",
    "ereport.asic.*",
    "ereport.io.*",
};

bool reported_class(const char *cls) {
    if (cls == nullptr) return false;
    for (const char *pat : fma_class_patterns)
        if (host().glob_match(pat, cls)) return true;
    return false;
}

}  // namespace

int skip_rec(fmd_log_t *, const fmlog_rec_t *, void *) { return 0; }

int skip_error(fmd_log_t *, int, void *) { return 0; }

int proc_fma_err(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    auto *uo = static_cast<uopts_t *>(arg);
    if (rp == nullptr || uo == nullptr || !reported_class(rp->fr_class)) return 0;

    kro_ecc_info_t *info = kro_alloc_ecc_info();
    if (info == nullptr) return -1;
    info->ei_total = 1;
    info->ei_fma_events = static_cast<nvlist_t **>(host().mem_calloc(2, sizeof(nvlist_t *)));
    if (info->ei_fma_events == nullptr) {
        kro_free_ecc_info(info);
        return -1;
    }
    nvlist_t *copy = nullptr;
    if (rp->fr_nvl == nullptr || nvlist_dup(rp->fr_nvl, &copy, 0) != 0) {
        kro_free_ecc_info(info);  // the report is skipped
        return 0;
    }
    info->ei_fma_events[0] = copy;
    info->ei_fma_events[1] = nullptr;
    add_fma_tod(copy, rp);

    em_event_t ev{};
    ev.ev_type = KRO_EM_ECC;
    ev.ev_cfname = nullptr;
    ev.ev_msg = nullptr;
    ev.ev_key = nullptr;
    ev.ev_ecc_info = info;
    ev.ev_stop = 0;
    em_call_back(uo, &ev);
    if (ev.ev_stop != 0) uo->uo_stop.store(1);

    kro_free_ecc_info(info);
    return 0;
}

void thd_ecc_fma_em(uopts_t *uo) {
    if (kro_em_dlopen_fma_api() == 0) return;

    int err = 0;
    fmd_log_t *lp = fmd_log_open_ptr(1, kFmdErrlogPath, &err);
    if (lp == nullptr) {
        kro_em_warn_fmd_logop_fail(fmd_log_errmsg_ptr(nullptr, err));
        return;
    }
    unsigned long count = 0;
    // The first pass moves past every report already in the log.
    bool failed = fmd_log_xiter_ptr(lp, 1, 0, nullptr, skip_rec, skip_error, nullptr, &count) != 0;
    while (!failed) {
        host().sleep_ms(em_interval_ms(uo));
        if (fmd_log_xiter_ptr(lp, 1, 0, nullptr, proc_fma_err, skip_error, uo, &count) != 0) {
            failed = true;
            break;
        }
        // The stop request is looked at after a completed pass only.
        if (uo->uo_stop.load() != 0) break;
    }
    if (failed) kro_em_warn_fmd_logop_fail(fmd_log_errmsg_ptr(lp, fmd_log_errno_ptr(lp)));
    fmd_log_close_ptr(lp);
}
