// The difference of two snapshots: what changed from an older snapshot to
// a newer one.
//
// The result has the shape of the newer snapshot.  For the kernel counter
// tables its total is newer minus older and every entry that pairs with the
// older snapshot (same index, older entry used, same name) holds the
// differences of its counters; every other entry keeps the newer values.
// Where the fault manager is installed, the result holds copies of the
// newer events whose "ena" the older snapshot does not have.  NULL when
// nothing changed or no difference can be formed.
//
// The result never shares memory with either input: every table and every
// event list it holds is its own copy, allocated through the host.
//
// Decisions on inputs the library itself never produces:
//  - An older snapshot without the table that the newer one holds (the
//    pointer NULL, or for qor4u the table of the other layout version) is
//    never read through.  It counts as a table of unused entries: no pair
//    is matched, so the result holds the newer values unchanged (with the
//    difference of the totals).  The qor4m test for "unchanged" then finds
//    the pairs equal only where the newer entry is unused as well; the
//    qor4u test for "unchanged" gives NULL for such an older snapshot, as
//    it does for every missing older table.
//  - Any allocation failure, including making or growing the events array,
//    is reported (message 6003 with "malloc()"), the partial result with
//    every event duplicated so far is released, and NULL is returned; a
//    caller never gets a difference that silently lacks events.  A single
//    event that cannot be duplicated is left out without a message.
#include <cstdint>
#include <cstring>

#include "eccinfo_int.h"
#include "host.h"
#include "viradode_nvpair.h"

using vhost::host;

namespace {

// Slots the events array starts with and grows by.
constexpr size_t EVENT_SLOTS = 4;

// Entry i of a table with entries of size esz.
inline const char *entry(const void *tab, size_t esz, size_t i) {
    return static_cast<const char *>(tab) + i * esz;
}
inline char *entry(void *tab, size_t esz, size_t i) { return static_cast<char *>(tab) + i * esz; }

// A pair is matched when the older entry is used and both names are equal
// within the name field.
inline bool matched(const char *old_ent, const char *new_ent, size_t name_size) {
    return old_ent[0] != '\0' && std::strncmp(old_ent, new_ent, name_size) == 0;
}

// An allocation for the result failed: report, release what the result
// holds so far, NULL.
kro_ecc_info_t *alloc_failed(kro_ecc_info_t *res) {
    eccinfo::report_malloc_fail();
    kro_free_ecc_info(res);
    return nullptr;
}

// Nothing to report: release the result, NULL.
kro_ecc_info_t *discard(kro_ecc_info_t *res) {
    kro_free_ecc_info(res);
    return nullptr;
}

inline void put_u32(void *dst, uint32_t v) { std::memcpy(dst, &v, 4); }
inline void put_i16(void *dst, int16_t v) { std::memcpy(dst, &v, 2); }

// ---------------------------------------------------------------- qor4m

kro_ecc_info_t *delta_qor4m(const kro_ecc_info_t *older, const kro_ecc_info_t *newer,
                            kro_ecc_info_t *res) {
    const void *nt = newer->ei_qor4m_tab;
    const void *ot = older->ei_qor4m_tab;  // may be NULL: every entry unused
    if (nt == nullptr) return res;         // no table, ei_total the difference

    if (res->ei_total == 0) {
        bool all_equal = true;
        for (size_t i = 0; i < KRO_QOR4M_NENT && all_equal; ++i) {
            const char *ne = entry(nt, QOR4M_ENT_SIZE, i);
            if (ot == nullptr) {
                all_equal = ne[0] == '\0';
                continue;
            }
            const char *oe = entry(ot, QOR4M_ENT_SIZE, i);
            if (oe[0] == '\0' && ne[0] == '\0') continue;
            all_equal = matched(oe, ne, QOR4M_NAME_SIZE) && qor4m_count(ot, i) == qor4m_count(nt, i);
        }
        if (all_equal) return discard(res);
    }

    void *tab = eccinfo::copy_block(nt, QOR4M_TAB_SIZE);
    if (tab == nullptr) return alloc_failed(res);
    res->ei_qor4m_tab = static_cast<qor4m_ce_entry_t *>(tab);

    if (ot != nullptr) {
        for (size_t i = 0; i < KRO_QOR4M_NENT; ++i) {
            if (!matched(entry(ot, QOR4M_ENT_SIZE, i), entry(nt, QOR4M_ENT_SIZE, i), QOR4M_NAME_SIZE))
                continue;
            uint32_t d = qor4m_count(nt, i) - qor4m_count(ot, i);  // unsigned, wrapping
            put_u32(entry(tab, QOR4M_ENT_SIZE, i) + QOR4M_COUNT_OFF, d);
        }
    }
    return res;
}

// ---------------------------------------------------------------- qor4u

// Table of snapshot x for layout version v.
const void *qor4u_table(const kro_ecc_info_t *x, int v) {
    return v == 1 ? static_cast<const void *>(x->ei_qor4u_tab1) : static_cast<const void *>(x->ei_qor4u_tab2);
}

// The three counters of a matched pair differ.
bool qor4u_counts_differ(const void *ot, const void *nt, size_t esz, size_t i) {
    for (int c = 0; c < 3; ++c)
        if (qor4u_cnt(ot, esz, i, c) != qor4u_cnt(nt, esz, i, c)) return true;
    return false;
}

kro_ecc_info_t *delta_qor4u(const kro_ecc_info_t *older, const kro_ecc_info_t *newer,
                            kro_ecc_info_t *res) {
    if ((newer->ei_qor4u_tab1 == nullptr && newer->ei_qor4u_tab2 == nullptr) || newer->ei_nent == 0)
        return discard(res);
    const int v = ce_qor4u_kvm_struct_ver.load(std::memory_order_relaxed);
    if (v != 1 && v != 2) return discard(res);
    const size_t esz = v == 1 ? QOR4U_V1_ENT_SIZE : QOR4U_V2_ENT_SIZE;
    const void *nt = qor4u_table(newer, v);
    const void *ot = qor4u_table(older, v);  // may be NULL: never read
    if (nt == nullptr) return discard(res);

    const size_t n_new = newer->ei_nent;
    const size_t n_old = older->ei_nent;
    if (older->ei_total == newer->ei_total && n_old == n_new) {
        if (ot == nullptr) return discard(res);
        bool changed = false;
        for (size_t i = 0; i < n_new && !changed; ++i) {
            if (!matched(entry(ot, esz, i), entry(nt, esz, i), QOR4U_NAME_SIZE)) continue;
            changed = qor4u_counts_differ(ot, nt, esz, i);
        }
        if (!changed) return discard(res);
    }

    void *tab = eccinfo::copy_block(nt, n_new * esz);
    if (tab == nullptr) return alloc_failed(res);
    if (v == 1) res->ei_qor4u_tab1 = static_cast<qor4u_ce_entry_v1_t *>(tab);
    else res->ei_qor4u_tab2 = static_cast<qor4u_ce_entry_v2_t *>(tab);

    if (ot == nullptr || n_old == 0) return res;
    for (size_t i = 0; i < n_new && i < n_old; ++i) {
        if (!matched(entry(ot, esz, i), entry(nt, esz, i), QOR4U_NAME_SIZE)) continue;
        for (int c = 0; c < 3; ++c) {
            // Modulo 2^16, read back as a signed 16-bit value.
            auto d = static_cast<uint16_t>(static_cast<uint16_t>(qor4u_cnt(nt, esz, i, c)) -
                                           static_cast<uint16_t>(qor4u_cnt(ot, esz, i, c)));
            put_i16(entry(tab, esz, i) + QOR4U_CNT_OFF + 2 * c, static_cast<int16_t>(d));
        }
    }
    return res;
}

// ---------------------------------------------------------------- kstat

kro_ecc_info_t *delta_kstat(const kro_ecc_info_t *older, const kro_ecc_info_t *newer,
                            kro_ecc_info_t *res) {
    const void *nt = newer->ei_kstat_tab;
    const void *ot = older->ei_kstat_tab;  // may be NULL: never read
    if (nt == nullptr || newer->ei_nent == 0) return discard(res);
    if (older->ei_total == newer->ei_total) return discard(res);  // entries not compared

    // Exactly ei_nent entries, without the reader's spare zero entry.
    const size_t n_new = newer->ei_nent;
    const size_t n_old = older->ei_nent;
    void *tab = eccinfo::copy_block(nt, n_new * KSTAT_ENT_SIZE);
    if (tab == nullptr) return alloc_failed(res);
    res->ei_kstat_tab = static_cast<kstat_ce_entry_t *>(tab);

    if (ot == nullptr || n_old == 0) return res;
    for (size_t i = 0; i < n_new && i < n_old; ++i) {
        if (!matched(entry(ot, KSTAT_ENT_SIZE, i), entry(nt, KSTAT_ENT_SIZE, i), KSTAT_NAME_SIZE))
            continue;
        // A 64-bit unsigned subtraction: the borrow of the low halves is
        // taken from the high halves; wraps modulo 2^64.
        for (int c = 0; c < 3; ++c) set_kstat_cnt(tab, i, c, kstat_cnt(nt, i, c) - kstat_cnt(ot, i, c));
    }
    return res;
}

// --------------------------------------------------------------- events

// The older snapshot holds an event with this "ena".
bool older_has_ena(const kro_ecc_info_t *older, uint64_t ena) {
    if (older->ei_fma_events == nullptr || older->ei_total <= 0) return false;
    const auto total = static_cast<uint32_t>(older->ei_total);
    for (uint32_t k = 0; k < total && older->ei_fma_events[k] != nullptr; ++k) {
        uint64_t v = 0;
        if (nvlist_lookup_uint64(older->ei_fma_events[k], "ena", &v) == 0 && v == ena) return true;
    }
    return false;
}

kro_ecc_info_t *delta_events(const kro_ecc_info_t *older, const kro_ecc_info_t *newer,
                             kro_ecc_info_t *res) {
    if (newer->ei_fma_events == nullptr) return discard(res);

    res->ei_total = 0;
    auto **ev = static_cast<nvlist_t **>(host().mem_calloc(EVENT_SLOTS, sizeof(nvlist_t *)));
    if (ev == nullptr) return alloc_failed(res);
    res->ei_fma_events = ev;

    if (newer->ei_total == 0 || newer->ei_fma_events[0] == nullptr) return res;

    const auto total = static_cast<uint32_t>(newer->ei_total);
    for (uint32_t j = 0; j < total && newer->ei_fma_events[j] != nullptr; ++j) {
        const nvlist_t *e = newer->ei_fma_events[j];
        uint64_t ena = 0;
        if (nvlist_lookup_uint64(e, "ena", &ena) != 0) continue;
        if (older_has_ena(older, ena)) continue;

        // Room for the events kept so far, this one, the NULL slot and
        // spare slots.  The array held by the result stays NULL-terminated
        // at every step, so releasing it on failure frees exactly the
        // events kept.
        const size_t kept = static_cast<size_t>(res->ei_total);
        auto **grown = static_cast<nvlist_t **>(
            host().mem_realloc(res->ei_fma_events, (kept + EVENT_SLOTS) * sizeof(nvlist_t *)));
        if (grown == nullptr) return alloc_failed(res);
        res->ei_fma_events = grown;
        grown[kept] = nullptr;

        nvlist_t *copy = nullptr;
        if (nvlist_dup(e, &copy, 0) != 0 || copy == nullptr) continue;  // left out, silently
        grown[kept] = copy;
        grown[kept + 1] = nullptr;
        res->ei_total = static_cast<int32_t>(kept + 1);
    }
    return res;
}

kro_ecc_info_t *get_delta_ecc_info(kro_ecc_info_t *older, kro_ecc_info_t *newer) {
    if (older == nullptr || newer == nullptr || older == newer) return nullptr;

    kro_ecc_info_t *res = kro_alloc_ecc_info();
    if (res == nullptr) return nullptr;

    // The ten fields of the newer snapshot; its data pointers are cleared
    // at once so that no release of the result can free the newer's data.
    *res = *newer;
    res->ei_qor4m_tab = nullptr;
    res->ei_qor4u_tab1 = nullptr;
    res->ei_qor4u_tab2 = nullptr;
    res->ei_kstat_tab = nullptr;
    res->ei_fma_events = nullptr;

    if (kro_is_fma_enabled() != 0) return delta_events(older, newer, res);

    // 32-bit signed difference, wrapping.
    res->ei_total = static_cast<int32_t>(static_cast<uint32_t>(newer->ei_total) -
                                         static_cast<uint32_t>(older->ei_total));
    if (newer->ei_is_qor4u == 0) return delta_qor4m(older, newer, res);
    if (newer->ei_os_num <= 8) return delta_qor4u(older, newer, res);
    return delta_kstat(older, newer, res);
}

}  // namespace

extern "C" kro_ecc_info_t *kro_get_delta_ecc_info(kro_ecc_info_t *older, kro_ecc_info_t *newer) {
    return eccinfo::or_failure([older, newer] { return get_delta_ecc_info(older, newer); }, nullptr);
}
