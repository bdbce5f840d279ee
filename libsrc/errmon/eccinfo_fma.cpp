// The snapshot module's fault-manager part: loading the fault manager's log
// library once per process, the warning for a failed log operation, and the
// snapshot source that collects the log's memory-error events.
//
// Collection keeps one handle on the log and a copy of every memory-error
// event read so far (process-wide, under the snapshot lock), so a snapshot
// reads only what was added since the previous one; a log replaced under its
// name is read again from its start.  Work per snapshot is linear in the
// events (a hash set of seen report ids, a hash index for the pairing
// below, an event array allocated once at its final size).
//
// One memory error, one event: on x86 the kernel reports a memory error
// both as a machine check (rasdaemon's mce_record, class
// ereport.cpu.mce.mem-*) and as an EDAC event (mc_event, ereport.cpu.edac.*).
// A mce_record row and an mc_event row are the same error when they agree
// on corrected/uncorrected, their times are at most 2 s apart, and where
// both name an address (mce addr, mc_event address) it is in the same
// 4 KiB page.  Each row pairs with at most one of the other kind, the
// earliest in log order; the mc_event one is kept (it names the memory
// label and carries err_count), the mce_record one left out.
#include "eccinfo_fma.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
    kromsg::emit(KRO_EM_MSG_DLSYM, KRO_MSG_ERROR, kDlsymText, name, host().dl_path(kFmdLogLibPath));
    return false;
}

int load_fma_api() {
    if (kro_is_fma_enabled() == 0) return 0;
    // The host knows where the log library is installed (on Linux beside
    // the library itself: see LinuxHost::dl_open).
    void *handle = host().dl_open(kFmdLogLibPath, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        // The message names the file the host tried, not the name asked for.
        kromsg::emit(KRO_EM_MSG_DLOPEN, KRO_MSG_ERROR, kDlopenText, host().dl_path(kFmdLogLibPath));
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

// The Linux platform's own memory-error classes: the classes that the log
// library gives to rasdaemon's memory rows (EDAC events other than info,
// memory-controller machine checks, extended error log records, memory
// failures).
const char *const linux_mem_erep_classes[] = {
    "ereport.cpu.edac.ce",
    "ereport.cpu.edac.ue",
    "ereport.cpu.edac.deferred",
    "ereport.cpu.edac.fatal",
    "ereport.cpu.mce.mem-ce",
    "ereport.cpu.mce.mem-ue",
    "ereport.cpu.extlog.ce",
    "ereport.cpu.extlog.ue",
    "ereport.cpu.mem.poison",
    nullptr,
};

bool in_table(const char *const *table, const char *cls) {
    for (const char *const *c = table; *c != nullptr; ++c)
        if (std::strcmp(cls, *c) == 0) return true;
    return false;
}

// ------------------------------------------------ incremental collection

enum class MemKind { Other, Edac, Mce };

// One memory-error event read from the log, as its copy for snapshots.
struct Kept {
    nvlist_t *nvl = nullptr;  // the record's list plus the time keys
    MemKind kind = MemKind::Other;
    bool ue = false;
    uint64_t page = 0;  // address >> 12; 0: no address
    int64_t sec = 0;
    bool paired = false;
    bool dropped = false;  // the mce_record half of a pair
};

// What the collection keeps between snapshots.
struct Collection {
    fmd_log_t *lp = nullptr;
    std::string path;  // the file lp reads
    std::vector<Kept> kept;
    std::unordered_set<uint64_t> seen;                        // report ids read
    std::unordered_map<int64_t, std::vector<size_t>> by_sec;  // paired kinds by second
    bool incomplete = false;  // an event could not be copied: read again next time

    void forget_events() {
        for (Kept &k : kept) nvlist_free(k.nvl);
        kept.clear();
        seen.clear();
        by_sec.clear();
        incomplete = false;
    }
    void reset() {
        forget_events();
        if (lp != nullptr && fmd_log_close_ptr != nullptr) fmd_log_close_ptr(lp);
        lp = nullptr;
    }
    // At exit the lists go; the handle stays with the log library, which
    // is never unloaded.
    ~Collection() { forget_events(); }
};

Collection g_coll;  // guarded by the snapshot lock

constexpr int64_t kPairSeconds = 2;

uint64_t pair_u64(const nvlist_t *nvl, const char *name) {
    uint64_t v = 0;
    return nvlist_lookup_uint64(nvl, name, &v) == 0 ? v : 0;
}

// Pair k (just read, index idx) with an earlier row of the other kind.
// True when k is to be left out.
bool pair_up(Collection &c, Kept &k, size_t idx) {
    for (int64_t s = k.sec - kPairSeconds; s <= k.sec + kPairSeconds; ++s) {
        auto it = c.by_sec.find(s);
        if (it == c.by_sec.end()) continue;
        for (size_t j : it->second) {
            Kept &o = c.kept[j];
            if (o.paired || o.kind == k.kind || o.ue != k.ue) continue;
            if (o.page != 0 && k.page != 0 && o.page != k.page) continue;
            o.paired = k.paired = true;
            if (k.kind == MemKind::Mce) return true;  // the mc_event one stays
            o.dropped = true;
            return false;
        }
    }
    c.by_sec[k.sec].push_back(idx);
    return false;
}

int collect_rec(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    auto &c = *static_cast<Collection *>(arg);
    if (rp == nullptr || kro_is_fma_mem_error_class(rp->fr_class) == 0) return 0;
    if (!c.seen.insert(rp->fr_id).second) return 0;  // read once already
    Kept k;
    std::string_view cls = rp->fr_class;
    if (cls.rfind("ereport.cpu.edac.", 0) == 0) {
        k.kind = MemKind::Edac;
        k.ue = cls != "ereport.cpu.edac.ce";
        k.page = pair_u64(rp->fr_nvl, "address") >> 12;
    } else if (cls.rfind("ereport.cpu.mce.mem-", 0) == 0) {
        k.kind = MemKind::Mce;
        k.ue = cls == "ereport.cpu.mce.mem-ue";
        k.page = pair_u64(rp->fr_nvl, "addr") >> 12;
    }
    k.sec = static_cast<int64_t>(rp->fr_sec);
    if (rp->fr_nvl == nullptr || nvlist_dup(rp->fr_nvl, &k.nvl, 0) != 0) {
        c.incomplete = true;  // left out of this snapshot, read again next time
        return 0;
    }
    add_fma_tod(k.nvl, rp);
    try {
        c.kept.push_back(k);
        if (k.kind != MemKind::Other && pair_up(c, c.kept.back(), c.kept.size() - 1))
            c.kept.back().dropped = true;
    } catch (...) {
        if (c.kept.empty() || c.kept.back().nvl != k.nvl) nvlist_free(k.nvl);
        throw;
    }
    return 0;
}

// Copy the events kept into info: 0, or -1 with nothing attached.
int fill_snapshot(const Collection &c, kro_ecc_info_t *info) {
    size_t n = 0;
    for (const Kept &k : c.kept)
        if (!k.dropped) ++n;
    if (n == 0) return 0;
    auto **arr = static_cast<nvlist_t **>(host().mem_calloc(n + 1, sizeof(nvlist_t *)));
    if (arr == nullptr) {
        eccinfo::report_malloc_fail();
        return -1;
    }
    int32_t total = 0;
    for (const Kept &k : c.kept) {
        if (k.dropped) continue;
        nvlist_t *copy = nullptr;
        if (nvlist_dup(k.nvl, &copy, 0) == 0) arr[total++] = copy;  // else left out
    }
    if (total == 0) {
        host().mem_free(arr);
        return 0;
    }
    info->ei_fma_events = arr;
    info->ei_total = total;
    return 0;
}

// One pass over what the log added since the last snapshot.
int collect_pass(Collection &c) {
    int rc = fmd_log_xiter_ptr(c.lp, 1, 0, nullptr, collect_rec, nullptr, &c, nullptr);
    if (rc != 0 && fmd_log_errno_ptr(c.lp) == EFMDLOG_REPLACED) {
        c.forget_events();  // another log: read from its start
        rc = fmd_log_xiter_ptr(c.lp, 1, 0, nullptr, collect_rec, nullptr, &c, nullptr);
    }
    return rc;
}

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

fmd_log_t *open_fma_errlog(int *errp) {
    return fmd_log_open_ptr(1, host().fm_errlog(kFmdErrlogPath), errp);
}

void reset_fma_collection() { g_coll.reset(); }

int read_fma_ecc(kro_ecc_info_t *info) {
    if (info == nullptr) return -1;
    if (kro_em_dlopen_fma_api() == 0) return -1;
    Collection &c = g_coll;
    const char *path = host().fm_errlog(kFmdErrlogPath);
    if (c.lp != nullptr && c.path != path) c.reset();  // the host's log moved
    if (c.lp == nullptr) {
        c.forget_events();
        int err = 0;
        try {
            c.path = path;
        } catch (const std::bad_alloc &) {
            eccinfo::report_malloc_fail();
            return -1;
        }
        c.lp = fmd_log_open_ptr(1, path, &err);
        if (c.lp == nullptr) {
            kro_em_warn_fmd_logop_fail(fmd_log_errmsg_ptr(nullptr, err));
            return -1;
        }
    }
    int rc;
    try {
        rc = collect_pass(c);
    } catch (const std::bad_alloc &) {
        eccinfo::report_malloc_fail();
        c.reset();
        return -1;
    }
    if (rc != 0) {
        kro_em_warn_fmd_logop_fail(fmd_log_errmsg_ptr(c.lp, fmd_log_errno_ptr(c.lp)));
        c.reset();  // nothing half-read stays: the next snapshot starts over
        release_events(info);
        return -1;
    }
    rc = fill_snapshot(c, info);
    if (c.incomplete) c.reset();
    return rc;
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
    return in_table(mem_erep_classes, cls) || in_table(linux_mem_erep_classes, cls) ? 1 : 0;
}
