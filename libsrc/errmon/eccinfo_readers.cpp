// The kernel ECC counter readers: the qor4m and qor4u tables in kernel
// memory, and the per-module kernel statistics.
#include <cerrno>
#include <climits>
#include <cstring>

#include "eccinfo_int.h"
#include "host.h"
#include "kromsg.h"
#include "krotest.h"

using vhost::host;
using vhost::Kstat;
using vhost::KstatCtl;
using vhost::NlistEntry;

// Written under ecc_info_lock; read without it by the difference.
std::atomic<int> ce_qor4u_kvm_struct_ver{-1};

namespace {

// Kernel-memory handle: opened by the first kvm reader that gets one, shared
// by both, never closed.
void *kd = nullptr;

// Kernel name list, resolved again on every kvm reader run.
enum { NL_PHYS_INSTALL, NL_MEM_CE_SIMM, NL_MEM_CE_SIMM_SIZE, NL_CE_VERBOSE_MEMORY, NL_END };
NlistEntry nl[] = {
    {"phys_install", 0, 0},
    {"mem_ce_simm", 0, 0},
    {"mem_ce_simm_size", 0, 0},
    {"ce_verbose_memory", 0, 0},
    {nullptr, 0, 0},
};
static_assert(sizeof nl / sizeof nl[0] == NL_END + 1);

constexpr const char *KVM_OPEN_TEXT =
    "ERROR: Internal Software Error: Call to kvm_open() failed.\n"
    "   Memory ECC error monitoring capability may be unavailable.\n"
    "   Potential memory allocation or other resources problem encountered.\n";
constexpr const char *KVM_SYMBOL_TEXT =
    "ERROR: Internal Software Error: Symbol %s not found in kernel image.\n"
    "   Memory ECC error monitoring capability may be unavailable.\n"
    "   Potential memory allocation or other resources problem encountered.\n";
constexpr const char *KSTAT_VERSION_TEXT =
    "ERROR: Internal Software Error: Unexpected kstat library version found.\n"
    "    Memory ECC error monitoring capability may be unavailable.\n";

// Named kernel statistics: 48-byte elements, value at offset 32.
constexpr size_t named_off(size_t index) {
    return index * vhost::KSTAT_NAMED_SIZE + vhost::KSTAT_NAMED_VALUE_OFFSET;
}
static_assert(named_off(0) == 32 && named_off(1) == 80 && named_off(2) == 128 &&
              named_off(3) == 176);

void report_symbol(const char *sym) {
    kromsg::emit(KRO_EM_MSG_KVM_SYMBOL, KRO_MSG_ERROR, KVM_SYMBOL_TEXT, sym);
}

bool open_kd() {
    if (kd != nullptr) return true;
    const char *prefix = (test_name != nullptr && test_name[0] != '\0') ? test_name : "viradode";
    kd = host().kvm_open(prefix);
    if (kd == nullptr) {
        kromsg::emit_plain(KRO_EM_MSG_KVM_OPEN, KRO_MSG_ERROR, KVM_OPEN_TEXT);
        return false;
    }
    return true;
}

void resolve_names() {
    for (NlistEntry *e = nl; e->n_name != nullptr; ++e) {
        e->n_value = 0;
        e->n_type = 0;
    }
    (void)host().kvm_nlist(kd, nl);
}

bool present(int which) { return nl[which].n_type != 0; }

// Whether the data block of ks holds `need` bytes.
bool holds(const Kstat *ks, size_t need) {
    return ks->ks_data != nullptr && ks->ks_data_size >= need;
}

// Look a statistic up and read it, with at least need bytes of data (0: no
// minimum); null after reporting the call that failed.  A data block too
// short for its values fails like a failed read.
Kstat *fetch_kstat(KstatCtl *kc, const char *module, int inst, const char *name,
                   const char *lookup_text, const char *lookup_call, const char *read_call,
                   size_t need) {
    Kstat *ks = host().kstat_lookup(kc, module, inst, name);
    if (ks == nullptr) {
        eccinfo::report_failed_call(lookup_text, lookup_call, errno);
        return nullptr;
    }
    if (host().kstat_read(kc, ks, nullptr) == -1) {
        eccinfo::report_failed_call(eccinfo::FAILED_CALL_TEXT_B, read_call, errno);
        return nullptr;
    }
    if (need != 0 && !holds(ks, need)) {
        eccinfo::report_failed_call(eccinfo::FAILED_CALL_TEXT_B, read_call, EINVAL);
        return nullptr;
    }
    return ks;
}

template <class T>
T value_at(const Kstat *ks, size_t off) {
    T v;
    std::memcpy(&v, static_cast<const char *>(ks->ks_data) + off, sizeof v);
    return v;
}

// Copy a kernel name into a 60-byte name field.  A name of 60 characters
// or more is cut to 59 and the terminator; at most 60 bytes of the source
// are read, so a name without a terminator in its field stays in bounds.
void copy_name(char *dst, const char *src) {
    size_t n = src != nullptr ? strnlen(src, KSTAT_NAME_SIZE) : 0;
    if (n > KSTAT_NAME_SIZE - 1) n = KSTAT_NAME_SIZE - 1;
    if (n != 0) std::memcpy(dst, src, n);
    std::memset(dst + n, 0, KSTAT_NAME_SIZE - n);
}

}  // namespace

int read_qor4m_kvm_ecc(kro_ecc_info_t *ei) {
    if (ei == nullptr) return -1;
    if (!open_kd()) return -1;

    void *tab = host().mem_calloc(KRO_QOR4M_NENT, QOR4M_ENT_SIZE);
    if (tab == nullptr) {
        eccinfo::report_malloc_fail();
        return -1;
    }
    ei->ei_qor4m_tab = static_cast<qor4m_ce_entry_t *>(tab);
    ei->ei_nent = KRO_QOR4M_NENT;

    resolve_names();
    if (!present(NL_MEM_CE_SIMM)) {
        host().mem_free(tab);
        ei->ei_qor4m_tab = nullptr;
        return -1;
    }
    long got = host().kvm_kread(kd, nl[NL_MEM_CE_SIMM].n_value, tab, QOR4M_TAB_SIZE);
    if (got != static_cast<long>(QOR4M_TAB_SIZE)) {
        report_symbol("mem_ce_simm");
        host().mem_free(tab);
        ei->ei_qor4m_tab = nullptr;
        return -1;
    }

    uint32_t total = 0;
    const char *t = static_cast<const char *>(tab);
    for (size_t i = 0; i < KRO_QOR4M_NENT; ++i) {
        if (t[i * QOR4M_ENT_SIZE] != '\0') total += qor4m_count(tab, i);
    }
    ei->ei_total = static_cast<int32_t>(total);
    return 0;
}

int read_qor4u_kvm_ecc(kro_ecc_info_t *ei) {
    if (ei == nullptr) return -1;
    if (!open_kd()) return -1;

    resolve_names();
    if (!present(NL_MEM_CE_SIMM_SIZE)) return -1;
    ce_qor4u_kvm_struct_ver.store(present(NL_CE_VERBOSE_MEMORY) ? 2 : 1, std::memory_order_relaxed);

    int32_t count = 0;
    if (host().kvm_kread(kd, nl[NL_MEM_CE_SIMM_SIZE].n_value, &count, sizeof count) !=
        static_cast<long>(sizeof count)) {
        report_symbol("mem_ce_simm_size");
        return -1;
    }
    const int ver = ce_qor4u_kvm_struct_ver.load(std::memory_order_relaxed);
    const size_t esz = ver == 1 ? QOR4U_V1_ENT_SIZE : QOR4U_V2_ENT_SIZE;
    // A negative count is no table size, and neither is one whose table
    // would not fit the int that reports its size: the symbol's value is
    // unusable, which is reported like a failed read of it.
    if (count < 0 || static_cast<size_t>(count) > static_cast<size_t>(INT_MAX) / esz) {
        report_symbol("mem_ce_simm_size");
        return -1;
    }
    ei->ei_nent = static_cast<uint32_t>(count);
    const size_t size = static_cast<size_t>(count) * esz;
    void *tab = host().mem_calloc(1, size == 0 ? 1 : size);
    if (tab == nullptr) {
        eccinfo::report_malloc_fail();
        return -1;
    }
    kro_message(0, KRO_MSG_DEBUG, 0, 0, "ECC Monitor: simm_cnt = %d, cei_qor4u_size = %d\n",
                static_cast<int>(count), static_cast<int>(size));

    if (!present(NL_MEM_CE_SIMM)) {
        host().mem_free(tab);
        return -1;
    }
    uint32_t tab_addr = 0;
    if (host().kvm_kread(kd, nl[NL_MEM_CE_SIMM].n_value, &tab_addr, sizeof tab_addr) !=
        static_cast<long>(sizeof tab_addr)) {
        host().mem_free(tab);
        report_symbol("mem_ce_simm");
        return -1;
    }
    // A short read is accepted: what was not read stays zero, so those
    // entries count as unused.
    if (size != 0 && host().kvm_kread(kd, tab_addr, tab, size) < 0) {
        report_symbol("mem_ce_simm");
        host().mem_free(tab);
        return -1;
    }
    if (ver == 1) ei->ei_qor4u_tab1 = static_cast<qor4u_ce_entry_v1_t *>(tab);
    else ei->ei_qor4u_tab2 = static_cast<qor4u_ce_entry_v2_t *>(tab);

    uint32_t total = 0;  // 32-bit signed sum, wrapping
    const char *t = static_cast<const char *>(tab);
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
        if (t[i * esz] == '\0') continue;
        for (int c = 0; c < 3; ++c)
            total += static_cast<uint32_t>(static_cast<int32_t>(qor4u_cnt(tab, esz, i, c)));
    }
    ei->ei_total = static_cast<int32_t>(total);
    return 0;
}

int read_qor4u_kstat_ecc(kro_ecc_info_t *ei) {
    using eccinfo::FAILED_CALL_TEXT_A;
    using eccinfo::FAILED_CALL_TEXT_B;
    using eccinfo::report_failed_call;

    if (ei == nullptr) return -1;
    ei->ei_kstat_tab = nullptr;

    KstatCtl *kc = host().kstat_open();
    if (kc == nullptr) {
        report_failed_call(FAILED_CALL_TEXT_A, "kstat_open()", errno);
        return -1;
    }
    auto fail = [&]() {
        host().mem_free(ei->ei_kstat_tab);
        ei->ei_kstat_tab = nullptr;
        (void)host().kstat_close(kc);
        return -1;
    };

    Kstat *ks = fetch_kstat(kc, "unix", 0, "ecc-info", FAILED_CALL_TEXT_A,
                            "kstat_lookup() for ecc-info", "kstat_read() for ecc-info",
                            named_off(2) + 4);
    if (ks == nullptr) return fail();
    const int32_t version = value_at<int32_t>(ks, named_off(0));
    const uint32_t capacity = value_at<uint32_t>(ks, named_off(1));
    const uint32_t n = value_at<uint32_t>(ks, named_off(2));
    kro_message(0, KRO_MSG_DEBUG, 0, 0, "KSTAT_CE_INFO_VER = %d", static_cast<int>(version));

    ei->ei_nent = capacity;
    const size_t slots = static_cast<size_t>(capacity) + 1;
    void *tab = host().mem_calloc(slots, KSTAT_ENT_SIZE);
    if (tab == nullptr) {
        eccinfo::report_malloc_fail();
        return fail();
    }
    ei->ei_kstat_tab = static_cast<kstat_ce_entry_t *>(tab);
    ei->ei_total = 0;
    char *t = static_cast<char *>(tab);
    uint32_t total = 0;
    auto add = [&](size_t i) {
        for (int c = 0; c < 3; ++c) total += static_cast<uint32_t>(kstat_cnt(tab, i, c));
    };

    // The third value says how many entries to read.  It is trusted only as
    // far as it stays within the table (capacity + 1 entries) and, for the
    // raw records, within the data block: reading stops at the smallest of
    // these bounds.
    size_t limit = n < slots ? n : slots;

    if (version == 1) {
        Kstat *mm = fetch_kstat(kc, "unix", 0, "ecc-mm-info", FAILED_CALL_TEXT_B,
                                "kstat_lookup() for ecc-mm-info", "kstat_read() for ecc-mm-info", 0);
        if (mm == nullptr) return fail();
        size_t records = mm->ks_data != nullptr ? mm->ks_data_size / KSTAT_ENT_SIZE : 0;
        if (limit > records) limit = records;
        const char *raw = static_cast<const char *>(mm->ks_data);
        for (size_t i = 0; i < limit; ++i) {
            const char *rec = raw + i * KSTAT_ENT_SIZE;
            copy_name(t + i * KSTAT_ENT_SIZE, rec);
            std::memcpy(t + i * KSTAT_ENT_SIZE + KSTAT_CNT_OFF, rec + KSTAT_CNT_OFF, 3 * 8);
            add(i);
        }
    } else if (version == 2) {
        // Instances are ints: nothing past INT_MAX can be looked up.
        if (limit > static_cast<size_t>(INT_MAX) + 1) limit = static_cast<size_t>(INT_MAX) + 1;
        for (size_t i = 0; i < limit; ++i) {
            Kstat *mk = fetch_kstat(kc, "mm", static_cast<int>(i), "ecc-info", FAILED_CALL_TEXT_B,
                                    "kstat_lookup() for mm:(instance):ecc-info",
                                    "kstat_read() for mm:(inst):ecc-info", named_off(3) + 8);
            if (mk == nullptr) return fail();
            copy_name(t + i * KSTAT_ENT_SIZE, value_at<const char *>(mk, named_off(0)));
            for (int c = 0; c < 3; ++c)
                set_kstat_cnt(tab, i, c, value_at<uint64_t>(mk, named_off(static_cast<size_t>(c) + 1)));
            add(i);
        }
    } else {
        kromsg::emit(KRO_EM_MSG_KSTAT_VERSION, KRO_MSG_ERROR, KSTAT_VERSION_TEXT);
        return fail();
    }
    ei->ei_total = static_cast<int32_t>(total);

    if (host().kstat_close(kc) == -1)
        report_failed_call(FAILED_CALL_TEXT_B, "kstat_close()", errno);
    return 0;
}
