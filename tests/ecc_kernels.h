// ecc_kernels.h - simulated kernels with ECC counter tables, for the
// snapshot tests.
#ifndef TESTS_ECC_KERNELS_H
#define TESTS_ECC_KERNELS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "krotest.h"
#include "sim_host.h"
#include "viradode.h"

namespace ecctest {

inline constexpr uint64_t QOR4M_ADDR = 0x10000;      // mem_ce_simm (qor4m: the table)
inline constexpr uint64_t SIZE_ADDR = 0x20000;       // mem_ce_simm_size
inline constexpr uint64_t PTR_ADDR = 0x20010;        // mem_ce_simm (qor4u: the address)
inline constexpr uint64_t VERBOSE_ADDR = 0x20020;    // ce_verbose_memory
inline constexpr uint32_t QOR4U_TAB_ADDR = 0x40000;  // the qor4u table

struct M {  // qor4m entry
    std::string name;
    uint32_t count;
};
struct U {  // qor4u or kstat entry
    std::string name;
    int64_t c0, c1, c2;
};

// A qor4m table of 256 entries at "mem_ce_simm"; entries beyond the list
// are unused.
inline void qor4m_kernel(vhost::SimKernel &k, const std::vector<M> &ents) {
    std::vector<uint8_t> tab(4096, 0);
    for (size_t i = 0; i < ents.size(); ++i) {
        std::memcpy(&tab[i * 16], ents[i].name.data(), std::min<size_t>(ents[i].name.size(), 7));
        std::memcpy(&tab[i * 16 + 8], &ents[i].count, 4);
    }
    k.poke(QOR4M_ADDR, tab.data(), tab.size());
    k.add_symbol("mem_ce_simm", QOR4M_ADDR);
    k.add_symbol("phys_install", 0x90000);
}

// Bytes of a qor4u table (version 1: 66-byte entries, 2: 68-byte entries).
inline std::vector<uint8_t> qor4u_bytes(int ver, const std::vector<U> &ents) {
    size_t esz = ver == 1 ? 66 : 68;
    std::vector<uint8_t> tab(esz * ents.size(), 0);
    for (size_t i = 0; i < ents.size(); ++i) {
        std::memcpy(&tab[i * esz], ents[i].name.data(), std::min<size_t>(ents[i].name.size(), 59));
        int16_t c[3] = {static_cast<int16_t>(ents[i].c0), static_cast<int16_t>(ents[i].c1),
                        static_cast<int16_t>(ents[i].c2)};
        std::memcpy(&tab[i * esz + 60], c, 6);
        if (ver == 2) tab[i * esz + 66] = tab[i * esz + 67] = 0xAB;  // unused bytes
    }
    return tab;
}

// A qor4u kernel: "mem_ce_simm_size" = count (the number of entries unless
// given), "mem_ce_simm" holds the table's address, "ce_verbose_memory" for
// version 2.
inline void qor4u_kernel(vhost::SimKernel &k, int ver, const std::vector<U> &ents,
                         int32_t count = -1) {
    auto tab = qor4u_bytes(ver, ents);
    if (!tab.empty()) k.poke(QOR4U_TAB_ADDR, tab.data(), tab.size());
    k.poke_i32(SIZE_ADDR, count < 0 ? static_cast<int32_t>(ents.size()) : count);
    k.poke_u32(PTR_ADDR, QOR4U_TAB_ADDR);
    k.add_symbol("mem_ce_simm_size", SIZE_ADDR);
    k.add_symbol("mem_ce_simm", PTR_ADDR);
    if (ver == 2) {
        k.poke_u32(VERBOSE_ADDR, 1);
        k.add_symbol("ce_verbose_memory", VERBOSE_ADDR);
    } else {
        k.remove_symbol("ce_verbose_memory");
    }
}

// "unix":0:"ecc-info" with version, capacity and entry count.
inline void ecc_info_kstat(vhost::SimKernel &k, int32_t ver, uint32_t cap, uint32_t n) {
    k.add_kstat("unix", 0, "ecc-info");
    k.set_named_u32("unix", 0, "ecc-info", 0, static_cast<uint32_t>(ver));
    k.set_named_u32("unix", 0, "ecc-info", 1, cap);
    k.set_named_u32("unix", 0, "ecc-info", 2, n);
}

// "mm":i:"ecc-info" for each entry (version 2 kstats).
inline void mm_kstats(vhost::SimKernel &k, const std::vector<U> &ents) {
    for (size_t i = 0; i < ents.size(); ++i) {
        int inst = static_cast<int>(i);
        k.add_kstat("mm", inst, "ecc-info");
        k.set_named_string("mm", inst, "ecc-info", 0, ents[i].name);
        k.set_named_u64("mm", inst, "ecc-info", 1, static_cast<uint64_t>(ents[i].c0));
        k.set_named_u64("mm", inst, "ecc-info", 2, static_cast<uint64_t>(ents[i].c1));
        k.set_named_u64("mm", inst, "ecc-info", 3, static_cast<uint64_t>(ents[i].c2));
    }
}

// Raw 84-byte records of "unix":0:"ecc-mm-info" (version 1 kstats).
inline std::vector<uint8_t> kstat_records(const std::vector<U> &ents) {
    std::vector<uint8_t> raw(84 * ents.size(), 0);
    for (size_t i = 0; i < ents.size(); ++i) {
        std::memcpy(&raw[i * 84], ents[i].name.data(), std::min<size_t>(ents[i].name.size(), 60));
        uint64_t c[3] = {static_cast<uint64_t>(ents[i].c0), static_cast<uint64_t>(ents[i].c1),
                         static_cast<uint64_t>(ents[i].c2)};
        std::memcpy(&raw[i * 84 + 60], c, 24);
    }
    return raw;
}

// A version 2 kstat kernel with capacity = number of entries.
inline void kstat_v2_kernel(vhost::SimKernel &k, const std::vector<U> &ents) {
    ecc_info_kstat(k, 2, static_cast<uint32_t>(ents.size()), static_cast<uint32_t>(ents.size()));
    mm_kstats(k, ents);
}

inline void kstat_v1_kernel(vhost::SimKernel &k, const std::vector<U> &ents) {
    ecc_info_kstat(k, 1, static_cast<uint32_t>(ents.size()), static_cast<uint32_t>(ents.size()));
    k.add_kstat("unix", 0, "ecc-mm-info");
    k.set_raw("unix", 0, "ecc-mm-info", kstat_records(ents));
}

// Field readers of the tables a snapshot holds.
inline std::string kstat_name(const kro_ecc_info_t *ei, size_t i) {
    const char *p = reinterpret_cast<const char *>(ei->ei_kstat_tab) + i * 84;
    return std::string(p, strnlen(p, 60));
}
inline uint64_t kstat_counter(const kro_ecc_info_t *ei, size_t i, int c) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const char *>(ei->ei_kstat_tab) + i * 84 + 60 + 8 * c, 8);
    return v;
}

// Messages captured so far, as (level, text).
inline std::vector<std::pair<int, std::string>> captured() {
    std::vector<std::pair<int, std::string>> v;
    for (size_t i = 0; i < krotest_captured_count(); ++i)
        v.emplace_back(krotest_captured_level(i), krotest_captured_text(i));
    return v;
}

inline const char *TEXT_B_MALLOC =
    "ERROR: Internal Software Error: Failed OS call: malloc()\n"
    "   Potential memory or other resources problem encountered.\n"
    "   Additional Error Information: Cannot allocate memory\n";

}  // namespace ecctest

#endif
