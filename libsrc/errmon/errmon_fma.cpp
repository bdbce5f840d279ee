// The fault-manager error-log monitor: follows the error log and calls the
// monitor back once for each processor, ASIC or I/O error report added
// after the monitor started, with a snapshot that holds that report alone.
#include "errmon_fma.h"

#include <cerrno>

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

namespace {

// Passes that fail are tried again after 1, 2, 4 and then 8 intervals.
constexpr int kMaxBackoff = 8;

// Move lp past every report it holds now.  0, or -1 (the handle's error).
int skip_old(fmd_log_t *lp) {
    unsigned long count = 0;
    // skip_rec serves a log library that does not know FMD_LOG_SKIP.
    return fmd_log_xiter_ptr(lp, FMD_LOG_SKIP | 1u, 0, nullptr, skip_rec, skip_error, nullptr, &count);
}

}  // namespace

void fma_em_prepare(uopts_t *uo) {
    uo->uo_fma_log = nullptr;
    uo->uo_fma_open_err = 0;
    uo->uo_fma_skip_pending = false;
    if (kro_em_dlopen_fma_api() == 0) return;
    int err = 0;
    fmd_log_t *lp = open_fma_errlog(&err);
    if (lp == nullptr) {
        uo->uo_fma_open_err = err != 0 ? err : EFMDLOG_IO;
        return;
    }
    uo->uo_fma_log = lp;
    uo->uo_fma_skip_pending = skip_old(lp) != 0;
}

void fma_em_unprepare(uopts_t *uo) {
    if (uo->uo_fma_log != nullptr) fmd_log_close_ptr(uo->uo_fma_log);
    uo->uo_fma_log = nullptr;
}

// Follows the log until the monitor stops.  A failure (the log missing,
// locked, damaged, left with a hot journal by a crashed writer, or a report
// without a snapshot) is warned about once, with message 4003, and the log
// is tried again with back-off until it reads again; then a new failure is
// warned about again.  A replaced log is read from its start at once.  The
// stop request is looked at after every pass and every interval of a
// back-off.
//
// Where the passes start: the position past the reports already in the log
// is taken at registration.  If the log could not be opened then, a log
// that did not exist is read from its start once it appears (everything in
// it is new), and one that existed but could not be read is read from what
// it holds when it can first be read.
void thd_ecc_fma_em(uopts_t *uo) {
    if (kro_em_dlopen_fma_api() == 0) return;
    fmd_log_t *lp = uo->uo_fma_log;
    uo->uo_fma_log = nullptr;
    bool skip = uo->uo_fma_skip_pending;
    int open_err = uo->uo_fma_open_err;
    bool warned = false;
    int backoff = 1;
    for (;;) {
        int err = 0;
        const char *why = nullptr;
        if (lp == nullptr) {
            lp = open_fma_errlog(&err);
            if (lp == nullptr) {
                why = fmd_log_errmsg_ptr(nullptr, err);
            } else {
                skip = open_err != 0 && open_err != ENOENT;
                open_err = 0;
            }
        }
        if (lp != nullptr) {
            unsigned long count = 0;
            int rc = skip ? skip_old(lp)
                          : fmd_log_xiter_ptr(lp, 1, 0, nullptr, proc_fma_err, skip_error, uo, &count);
            if (rc == 0) {
                skip = false;
                warned = false;
                backoff = 1;
            } else {
                err = fmd_log_errno_ptr(lp);
                if (err == EFMDLOG_REPLACED) {
                    skip = false;  // a new log: everything in it is new
                    if (uo->uo_stop.load() == 0) continue;
                }
                why = fmd_log_errmsg_ptr(lp, err);
            }
        }
        if (why != nullptr) {
            if (!warned) kro_em_warn_fmd_logop_fail(why);
            warned = true;
        }
        if (uo->uo_stop.load() != 0) break;
        int wait = why != nullptr ? backoff : 1;
        if (why != nullptr && backoff < kMaxBackoff) backoff *= 2;
        for (int i = 0; i < wait && uo->uo_stop.load() == 0; ++i) host().sleep_ms(em_interval_ms(uo));
        if (uo->uo_stop.load() != 0 && why != nullptr) break;
    }
    if (lp != nullptr) fmd_log_close_ptr(lp);
}
