// The snapshot module's fault-manager part: loading the fault manager's log
// library once per process, the warning for a failed log operation, and the
// snapshot source that collects the log's memory-error events.
#include "eccinfo_fma.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "eccinfo_int.h"
#include "host.h"
#include "kromsg.h"

using vhost::host;

extern "C" {
struct fmd_log *(*fmd_log_open_ptr)(int, const char *, int *) = nullptr;
void (*fmd_log_close_ptr)(struct fmd_log *) = nullptr;
const char *(*fmd_log_errmsg_ptr)(struct fmd_log *, int) = nullptr;
int (*fmd_log_errno_ptr)(struct fmd_log *) = nullptr;
int (*fmd_log_xiter_ptr)(struct fmd_log *, unsigned, unsigned, const void *, kro_fmd_log_rec_f *,
                         kro_fmd_log_err_f *, void *, unsigned long *) = nullptr;
}

namespace {

constexpr const char *kDlopenText =
    "ERROR: Internal Software Error: Could not load (dlopen) library %s\n"
    "       Error monitoring capability may be unavailable.\n";
constexpr const char *kDlsymText =
    "ERROR: Internal Software Error: Could not find symbol %s in library %s\n"
    "       Some error monitoring capability will be unavailable.\n";
constexpr const char *kLogopText =
    "WARNING: software error encountered while processing /var/fm/fmd/errlog\n"
    "         Additional-Information: %s\n";

// The one attempt to load the log library.  Every caller waits for the
// attempt in progress and receives its outcome.
std::once_flag fma_api_once;
std::atomic<int> fma_api_tried{0};
std::atomic<int> fma_api_ok{0};

void reset_fma_ptrs() {
    fmd_log_open_ptr = nullptr;
    fmd_log_close_ptr = nullptr;
    fmd_log_errmsg_ptr = nullptr;
    fmd_log_errno_ptr = nullptr;
    fmd_log_xiter_ptr = nullptr;
}

// Look one entry point up into its variable; false when it is missing.
template <class Fn>
bool lookup(void *handle, const char *name, Fn &slot) {
    slot = reinterpret_cast<Fn>(host().dl_sym(handle, name));
    if (slot != nullptr) return true;
    kromsg::emit(KRO_EM_MSG_DLSYM, KRO_MSG_ERROR, kDlsymText, name, kFmdLogLibPath);
    return false;
}

int load_fma_api() {
    if (kro_is_fma_enabled() == 0) return 0;
    void *handle = host().dl_open(kFmdLogLibPath, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        kromsg::emit(KRO_EM_MSG_DLOPEN, KRO_MSG_ERROR, kDlopenText, kFmdLogLibPath);
        return 0;
    }
    // In this order; the lookups after a missing entry point are not made.
    bool ok = lookup(handle, "fmd_log_open", fmd_log_open_ptr) &&
              lookup(handle, "fmd_log_close", fmd_log_close_ptr) &&
              lookup(handle, "fmd_log_errmsg", fmd_log_errmsg_ptr) &&
              lookup(handle, "fmd_log_errno", fmd_log_errno_ptr) &&
              lookup(handle, "fmd_log_xiter", fmd_log_xiter_ptr);
    if (!ok) {
        // No address into the unloaded library stays behind.
        reset_fma_ptrs();
        host().dl_close(handle);
        return 0;
    }
    return 1;  // the library stays loaded for the life of the process
}

// The memory-error classes: a class is one exactly when it equals an entry.
const char *const mem_erep_classes[] = {
    "ereport.cpu.corvane-A.ce",
    "ereport.cpu.corvane-B.ce",
    "ereport.cpu.corvane-C.ce",
    "ereport.cpu.corvane-D.ce",
    "ereport.cpu.corvane-A.ue",
    "ereport.cpu.corvane-B.ue",
    "ereport.cpu.corvane-C.ue",
    "ereport.cpu.corvane-D.ue",
    "ereport.cpu.corvane-B.due",
    "ereport.cpu.corvane-D.due",
    "ereport.cpu.corvane-C.rce",
    "ereport.cpu.corvane-C.frc",
    "ereport.cpu.corvane-C.rue",
    "ereport.cpu.corvane-C.fru",
    "ereport.cpu.corvane-A.emc",
    "ereport.cpu.corvane-B.emc",
    "ereport.cpu.corvane-D.emc",
    "ereport.cpu.corvane-A.emu",
    "ereport.cpu.corvane-B.emu",
    "ereport.cpu.corvane-M1.dac",
    "ereport.cpu.corvane-M1.dau",
    "ereport.cpu.corvane-M1.dbu",
    "ereport.cpu.corvane-M1.dsc",
    "ereport.cpu.corvane-M1.dsu",
    "ereport.cpu.corvane-M1.invalid",
    "ereport.asic.mac.mi-ce",
    "ereport.asic.mac.mi-cmpe",
    "ereport.asic.mac.mi-mue",
    "ereport.asic.mac.mi-sue",
    "ereport.asic.mac.mi-ue",
    "ereport.asic.mac.ptrl-ce",
    "ereport.asic.mac.ptrl-cmpe",
    "ereport.asic.mac.ptrl-mue",
    "ereport.asic.mac.ptrl-sue",
    "ereport.asic.mac.ptrl-ue",
    "ereport.cpu.brevix-K.sdc",
    "ereport.cpu.brevix-K.ue-mem",
    "ereport.cpu.corvane-M2.dac",
    "ereport.cpu.corvane-M2.dau",
    "ereport.cpu.corvane-M2.dbu",
    "ereport.cpu.corvane-M2.dsc",
    "ereport.cpu.corvane-M2.dsu",
    "ereport.cpu.corvane-M2.invalid",
    "ereport.cpu.corvane-M2.drc",
    "ereport.cpu.corvane-M2.dru",
    "ereport.cpu.corvane-M2.fbr",
    "ereport.cpu.corvane-M2.fbu",
    nullptr,
};
static_assert(sizeof mem_erep_classes / sizeof mem_erep_classes[0] == 48);

void release_events(kro_ecc_info_t *info) {
    if (info->ei_fma_events != nullptr) {
        for (nvlist_t **e = info->ei_fma_events; *e != nullptr; ++e) nvlist_free(*e);
        host().mem_free(info->ei_fma_events);
    }
    info->ei_fma_events = nullptr;
    info->ei_total = 0;
}

}  // namespace

void add_fma_tod(nvlist_t *nvl, const fmlog_rec_t *rp) {
    nvlist_add_uint64(nvl, "viradode_fma_todsec", rp->fr_sec);
    nvlist_add_uint64(nvl, "viradode_fma_todnsec", rp->fr_nsec);
}

int update_fma_ei(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    auto *info = static_cast<kro_ecc_info_t *>(arg);
    if (info == nullptr || rp == nullptr) return 0;
    if (kro_is_fma_mem_error_class(rp->fr_class) == 0) return 0;
    // Room for the lists kept so far, the new one and the NULL slot.
    size_t slots = static_cast<size_t>(info->ei_total) + 2;
    void *grown = host().mem_realloc(info->ei_fma_events, slots * sizeof(nvlist_t *));
    if (grown == nullptr) {
        eccinfo::report_malloc_fail();
        return -1;  // the old array and ei_total are untouched
    }
    info->ei_fma_events = static_cast<nvlist_t **>(grown);
    nvlist_t *copy = nullptr;
    if (rp->fr_nvl != nullptr && nvlist_dup(rp->fr_nvl, &copy, 0) == 0) {
        add_fma_tod(copy, rp);
        info->ei_fma_events[info->ei_total] = copy;
        ++info->ei_total;
    }
    info->ei_fma_events[info->ei_total] = nullptr;
    return 0;
}

int read_fma_ecc(kro_ecc_info_t *info) {
    if (info == nullptr) return -1;
    if (kro_em_dlopen_fma_api() == 0) return -1;
    int err = 0;
    fmd_log_t *lp = fmd_log_open_ptr(1, kFmdErrlogPath, &err);
    if (lp == nullptr) {
        kro_em_warn_fmd_logop_fail(fmd_log_errmsg_ptr(nullptr, err));
        return -1;
    }
    int rc = fmd_log_xiter_ptr(lp, 1, 0, nullptr, update_fma_ei, nullptr, info, nullptr);
    if (rc == 0) {
        fmd_log_close_ptr(lp);
        return 0;
    }
    kro_em_warn_fmd_logop_fail(fmd_log_errmsg_ptr(lp, fmd_log_errno_ptr(lp)));
    fmd_log_close_ptr(lp);
    release_events(info);
    return -1;
}

extern "C" int kro_em_dlopen_fma_api(void) {
    std::call_once(fma_api_once, [] {
        fma_api_tried.store(1);
        // Nothing may leave the one-time call by an exception: the attempt
        // is made once, and one that ran out of memory failed.
        fma_api_ok.store(eccinfo::or_failure(load_fma_api, 0), std::memory_order_release);
    });
    return fma_api_ok.load(std::memory_order_acquire);
}

extern "C" void kro_em_warn_fmd_logop_fail(const char *info) {
    kromsg::emit(KRO_EM_MSG_FMD_LOGOP, KRO_MSG_WARNING, kLogopText, info != nullptr ? info : "");
}

extern "C" int kro_is_fma_mem_error_class(const char *cls) {
    if (cls == nullptr) return 0;
    for (const char *const *c = mem_erep_classes; *c != nullptr; ++c)
        if (std::strcmp(cls, *c) == 0) return 1;
    return 0;
}
