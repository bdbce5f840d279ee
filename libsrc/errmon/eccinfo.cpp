// The snapshot module: the snapshot record, the machines it serves and the
// choice of the source that fills it.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "eccinfo_int.h"
#include "host.h"
#include "kromsg.h"
#include "viradode_nvpair.h"

using vhost::host;

namespace {

// Serialises the sources, which share the kernel handle, the name list and
// the qor4u layout version.
std::mutex ecc_info_lock;

// Machine class, filled from the host on first use and again at each
// snapshot (refresh_machine_class).  The fill and the read of it are made
// under a small lock of their own (the value is copied out), so that
// concurrent calls never see a half-written text.
constexpr size_t MACHINE_CLASS_SIZE = 257;
char machine_class[MACHINE_CLASS_SIZE];
std::mutex machine_class_lock;

// Release cache of get_os_num: -1 until a "5.<minor>" release was seen.
std::atomic<int> os_num_cache{-1};

// The machine classes served, in the order they are compared.
constexpr const char *SERVED_CLASSES[] = {
    "qor4u",
    "qor4m",
    "qor4v",
    "QORW,Qor-Kite-Qd",
    "QORW,Qor-Kite-Qc",
    "QORW,Qor-Kite-Qa",
    "QORW,Qor-Kite-Qb",
};

void current_machine_class(char out[MACHINE_CLASS_SIZE]) {
    std::lock_guard<std::mutex> g(machine_class_lock);
    if (machine_class[0] == '\0') {
        // The result is not tested: a class that is still empty is asked
        // for again on the next call.
        host().sys_info(vhost::SI_MACHINE, machine_class, MACHINE_CLASS_SIZE);
        machine_class[MACHINE_CLASS_SIZE - 1] = '\0';
    }
    std::memcpy(out, machine_class, MACHINE_CLASS_SIZE);
}

// Asks for the machine class again.  A host's class can change while the
// process runs (on Linux it says whether EDAC memory controllers are
// present, which follows the loading and removal of their drivers), so each
// snapshot chooses its source from the class as it is then.  A failed or
// empty answer keeps the class known before.
void refresh_machine_class() {
    char fresh[MACHINE_CLASS_SIZE];
    std::memset(fresh, 0, sizeof fresh);
    host().sys_info(vhost::SI_MACHINE, fresh, MACHINE_CLASS_SIZE);
    fresh[MACHINE_CLASS_SIZE - 1] = '\0';
    if (fresh[0] == '\0') return;
    std::lock_guard<std::mutex> g(machine_class_lock);
    std::memcpy(machine_class, fresh, MACHINE_CLASS_SIZE);
}

// Decimal value of the leading digits as atoi reads them, clamped to int.
int leading_int(const char *s) {
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void release_tables(kro_ecc_info_t *ei) {
    host().mem_free(ei->ei_qor4m_tab);
    host().mem_free(ei->ei_qor4u_tab1);
    host().mem_free(ei->ei_qor4u_tab2);
    host().mem_free(ei->ei_kstat_tab);
    ei->ei_qor4m_tab = nullptr;
    ei->ei_qor4u_tab1 = nullptr;
    ei->ei_qor4u_tab2 = nullptr;
    ei->ei_kstat_tab = nullptr;
}

// An allocation of kro_dup_ecc_info failed: report it and release the
// copy's record alone (its data pointers are all null at this point).
kro_ecc_info_t *dup_failed(kro_ecc_info_t *copy) {
    eccinfo::report_malloc_fail();
    host().mem_free(copy);
    return nullptr;
}

}  // namespace

namespace eccinfo {

void report_failed_call(const char *text, const char *call, int err) {
    char etext[256];
    kromsg::emit(KRO_EM_MSG_SYSCALL, KRO_MSG_ERROR, text, call,
                 kromsg::error_text(err, etext, sizeof etext));
}

void report_malloc_fail() {
    int err = errno;
    report_failed_call(FAILED_CALL_TEXT_B, "malloc()", err);
}

}  // namespace eccinfo

// Minor release number of the host system ("5.9" gives 9), or -1.
int get_os_num() {
    int cached = os_num_cache.load(std::memory_order_relaxed);
    if (cached != -1) return cached;
    char rel[MACHINE_CLASS_SIZE];
    std::memset(rel, 0, sizeof rel);
    if (host().sys_info(vhost::SI_RELEASE, rel, 256) == -1) return cached;
    rel[256] = '\0';
    if (rel[0] == '5' && rel[1] == '.') {
        int v = leading_int(rel + 2);
        os_num_cache.store(v, std::memory_order_relaxed);
        return v;
    }
    return -1;
}

namespace {

kro_ecc_info_t *alloc_ecc_info() {
    char cls[MACHINE_CLASS_SIZE];
    current_machine_class(cls);

    bool served = false;
    for (const char *name : SERVED_CLASSES) {
        if (std::strcmp(cls, name) == 0) {
            served = true;
            break;
        }
    }
    if (!served) {
        kromsg::emit(KRO_EM_MSG_ECC_UNSUPPORTED, KRO_MSG_INFO,
                     " Ecc error monitor support not available for %s \n", cls);
        return nullptr;
    }

    auto *ei = static_cast<kro_ecc_info_t *>(host().mem_calloc(1, sizeof(kro_ecc_info_t)));
    if (ei == nullptr) {
        eccinfo::report_malloc_fail();
        return nullptr;
    }
    ei->ei_is_qor4u = std::strcmp(cls, "qor4u") == 0 ? 1 : 0;
    ei->ei_os_num = get_os_num();
    ei->ei_qor4m_tab = nullptr;
    ei->ei_qor4u_tab1 = nullptr;
    ei->ei_kstat_tab = nullptr;
    ei->ei_qor4u_tab2 = nullptr;
    ei->ei_fma_events = nullptr;
    ei->ei_nent = 0;
    ei->ei_total = 0;
    ei->ei_version = 2;
    return ei;
}

// The reader of the snapshot's source; -1 (reported) when a C++ allocation
// failed inside it.
int read_source(kro_ecc_info_t *ei) {
    std::lock_guard<std::mutex> g(ecc_info_lock);
    try {
        if (ei->ei_is_qor4u == 0) return read_qor4m_kvm_ecc(ei);
        if (kro_is_fma_enabled() != 0) return read_fma_ecc(ei);
        if (ei->ei_os_num <= 8) return read_qor4u_kvm_ecc(ei);
        if (ei->ei_os_num == 9) return read_qor4u_kstat_ecc(ei);
        return -1;  // no source for later releases; nothing to report
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        eccinfo::report_malloc_fail();
        return -1;
    }
}

}  // namespace

extern "C" kro_ecc_info_t *kro_alloc_ecc_info(void) {
    return eccinfo::or_failure(alloc_ecc_info, nullptr);
}

extern "C" kro_ecc_info_t *kro_get_ecc_info(void) {
    refresh_machine_class();
    kro_ecc_info_t *ei = kro_alloc_ecc_info();
    if (ei == nullptr) return nullptr;

    if (read_source(ei) != 0) {
        kro_free_ecc_info(ei);
        return nullptr;
    }
    return ei;
}

extern "C" void kro_free_ecc_info(kro_ecc_info_t *info) {
    if (info == nullptr) return;
    release_tables(info);
    if (info->ei_fma_events != nullptr) {
        for (nvlist_t **p = info->ei_fma_events; *p != nullptr; ++p) nvlist_free(*p);
        host().mem_free(info->ei_fma_events);
    }
    host().mem_free(info);
}

namespace {

kro_ecc_info_t *dup_ecc_info(kro_ecc_info_t *info) {
    if (info == nullptr) return nullptr;
    auto *copy = static_cast<kro_ecc_info_t *>(host().mem_calloc(1, sizeof(kro_ecc_info_t)));
    if (copy == nullptr) {
        eccinfo::report_malloc_fail();
        return nullptr;
    }
    *copy = *info;
    // The copy never shares memory with its source: every data pointer
    // starts null here, and the one the source holds is given a copy below.
    copy->ei_qor4m_tab = nullptr;
    copy->ei_qor4u_tab1 = nullptr;
    copy->ei_qor4u_tab2 = nullptr;
    copy->ei_kstat_tab = nullptr;
    copy->ei_fma_events = nullptr;

    if (info->ei_is_qor4u == 0) {
        if (info->ei_qor4m_tab == nullptr) return copy;
        void *t = eccinfo::copy_block(info->ei_qor4m_tab, QOR4M_TAB_SIZE);
        if (t == nullptr) return dup_failed(copy);
        copy->ei_qor4m_tab = static_cast<qor4m_ce_entry_t *>(t);
        return copy;
    }

    if (info->ei_fma_events != nullptr) {
        size_t total = info->ei_total > 0 ? static_cast<size_t>(info->ei_total) : 0;
        auto **ev = static_cast<nvlist_t **>(host().mem_calloc(total + 1, sizeof(nvlist_t *)));
        if (ev == nullptr) return dup_failed(copy);
        // Duplicates go into consecutive slots: a list that cannot be
        // duplicated is left out rather than leaving a hole, since the
        // array ends at its first null slot and lists after a hole would
        // never be released.  ei_total stays the number of events held.
        size_t n = 0;
        for (size_t i = 0; i < total && info->ei_fma_events[i] != nullptr; ++i) {
            nvlist_t *d = nullptr;
            if (nvlist_dup(info->ei_fma_events[i], &d, 0) == 0 && d != nullptr) ev[n++] = d;
        }
        ev[n] = nullptr;
        copy->ei_fma_events = ev;
        copy->ei_total = static_cast<int32_t>(n);
        return copy;
    }

    if (info->ei_os_num > 8) {
        if (info->ei_kstat_tab == nullptr) {
            host().mem_free(copy);
            return nullptr;
        }
        void *t = eccinfo::copy_block(info->ei_kstat_tab, static_cast<size_t>(info->ei_nent) * KSTAT_ENT_SIZE);
        if (t == nullptr) return dup_failed(copy);
        copy->ei_kstat_tab = static_cast<kstat_ce_entry_t *>(t);
        return copy;
    }

    // The entry size follows the table the source holds (tab1: 66 bytes,
    // tab2: 68 bytes), which is how the reader attached it under the
    // layout version of that read; the process-wide version may have
    // changed since, and must not make the copy read past the source.
    if (info->ei_qor4u_tab1 != nullptr) {
        void *t = eccinfo::copy_block(info->ei_qor4u_tab1, static_cast<size_t>(info->ei_nent) * QOR4U_V1_ENT_SIZE);
        if (t == nullptr) return dup_failed(copy);
        copy->ei_qor4u_tab1 = static_cast<qor4u_ce_entry_v1_t *>(t);
    } else if (info->ei_qor4u_tab2 != nullptr) {
        void *t = eccinfo::copy_block(info->ei_qor4u_tab2, static_cast<size_t>(info->ei_nent) * QOR4U_V2_ENT_SIZE);
        if (t == nullptr) return dup_failed(copy);
        copy->ei_qor4u_tab2 = static_cast<qor4u_ce_entry_v2_t *>(t);
    }
    return copy;
}

}  // namespace

extern "C" kro_ecc_info_t *kro_dup_ecc_info(kro_ecc_info_t *info) {
    return eccinfo::or_failure([info] { return dup_ecc_info(info); }, nullptr);
}

void *eccinfo::copy_block(const void *src, size_t n) {
    void *p = host().mem_calloc(1, n == 0 ? 1 : n);
    if (p != nullptr && n != 0) std::memcpy(p, src, n);
    return p;
}
