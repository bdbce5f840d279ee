// eccinfo_int.h - internals of the snapshot module, shared by its source
// files (eccinfo*.cpp) and by the tests; nothing here is exported from the
// shared library.
//
//  eccinfo.cpp          the snapshot record: alloc, get, dup, free; the
//                       machine class, the release number, ecc_info_lock
//  eccinfo_readers.cpp  the three kernel counter readers
//  eccinfo_fma.cpp      the fault manager's log library and its reader
//  eccinfo_delta.cpp    the difference of two snapshots
#ifndef VIRADODE_ECCINFO_INT_H
#define VIRADODE_ECCINFO_INT_H

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "viradode.h"

// ------------------------------------------------------- entry formats
//
// The kernel tables are byte formats (host byte order, entries back to
// back, no padding); code reads and writes them at these offsets with
// memcpy, never through a possibly misaligned pointer.

inline constexpr size_t QOR4M_ENT_SIZE = 16;
inline constexpr size_t QOR4M_NAME_SIZE = 8;
inline constexpr size_t QOR4M_COUNT_OFF = 8;
inline constexpr size_t QOR4M_TAB_SIZE = KRO_QOR4M_NENT * QOR4M_ENT_SIZE;  // 4096

inline constexpr size_t QOR4U_NAME_SIZE = 60;
inline constexpr size_t QOR4U_CNT_OFF = 60;  // three signed 16-bit counters
inline constexpr size_t QOR4U_V1_ENT_SIZE = 66;
inline constexpr size_t QOR4U_V2_ENT_SIZE = 68;

inline constexpr size_t KSTAT_NAME_SIZE = 60;
inline constexpr size_t KSTAT_CNT_OFF = 60;  // three 64-bit counters, 4-aligned
inline constexpr size_t KSTAT_ENT_SIZE = 84;

static_assert(sizeof(qor4m_ce_entry_t) == QOR4M_ENT_SIZE);
static_assert(offsetof(qor4m_ce_entry_t, ce_count) == QOR4M_COUNT_OFF);
static_assert(sizeof(qor4u_ce_entry_v1_t) == QOR4U_V1_ENT_SIZE);
static_assert(offsetof(qor4u_ce_entry_v1_t, ce_cnt) == QOR4U_CNT_OFF);
static_assert(sizeof(qor4u_ce_entry_v2_t) == QOR4U_V2_ENT_SIZE);
static_assert(offsetof(qor4u_ce_entry_v2_t, ce_cnt) == QOR4U_CNT_OFF);
static_assert(sizeof(kstat_ce_entry_t) == KSTAT_ENT_SIZE);
static_assert(offsetof(kstat_ce_entry_t, ce_cnt) == KSTAT_CNT_OFF);
static_assert(alignof(kstat_ce_entry_t) == 4);

// Counter c (0..2) of entry i of a qor4u table with entries of size esz.
inline int16_t qor4u_cnt(const void *tab, size_t esz, size_t i, int c) {
    int16_t v;
    std::memcpy(&v, static_cast<const char *>(tab) + i * esz + QOR4U_CNT_OFF + 2 * c, 2);
    return v;
}
// Counter c (0..2) of entry i of a kstat table.
inline uint64_t kstat_cnt(const void *tab, size_t i, int c) {
    uint64_t v;
    std::memcpy(&v, static_cast<const char *>(tab) + i * KSTAT_ENT_SIZE + KSTAT_CNT_OFF + 8 * c, 8);
    return v;
}
inline void set_kstat_cnt(void *tab, size_t i, int c, uint64_t v) {
    std::memcpy(static_cast<char *>(tab) + i * KSTAT_ENT_SIZE + KSTAT_CNT_OFF + 8 * c, &v, 8);
}
// ce_count of entry i of a qor4m table.
inline uint32_t qor4m_count(const void *tab, size_t i) {
    uint32_t v;
    std::memcpy(&v, static_cast<const char *>(tab) + i * QOR4M_ENT_SIZE + QOR4M_COUNT_OFF, 4);
    return v;
}

// Layout version of the qor4u kvm tables of this process: -1 before the
// first qor4u kernel read, then 1 (66-byte entries) or 2 (68-byte entries).
// Written by read_qor4u_kvm_ecc under ecc_info_lock, read elsewhere as a
// plain int.
extern std::atomic<int> ce_qor4u_kvm_struct_ver;

// Minor release number of the host system ("5.9" gives 9), or -1; cached
// once a "5.<minor>" release was seen.
int get_os_num();

// ------------------------------------------------------------ sources
//
// Each fills a record fresh from kro_alloc_ecc_info and returns 0, or
// returns -1 with no table or array attached.  Called only by
// kro_get_ecc_info with ecc_info_lock held.

int read_qor4m_kvm_ecc(kro_ecc_info_t *ei);
int read_qor4u_kvm_ecc(kro_ecc_info_t *ei);
int read_qor4u_kstat_ecc(kro_ecc_info_t *ei);
int read_fma_ecc(kro_ecc_info_t *ei);

namespace eccinfo {

// Default texts of message 6003 used by this module.  Text A has a blank
// before the first line end.
inline constexpr const char *FAILED_CALL_TEXT_A =
    "ERROR: Internal Software Error: Failed OS call: %s \n"
    "   Potential memory or other resources problem encountered.\n"
    "   Additional Error Information: %s\n";
inline constexpr const char *FAILED_CALL_TEXT_B =
    "ERROR: Internal Software Error: Failed OS call: %s\n"
    "   Potential memory or other resources problem encountered.\n"
    "   Additional Error Information: %s\n";

// This module's out-of-memory report: message 6003 (text B) with
// "malloc()" and the text of the errno noted on entry, at KRO_MSG_ERROR.
void report_malloc_fail();

// Message 6003 with one of the texts above, the failed call and the text of
// error number err, at KRO_MSG_ERROR.
void report_failed_call(const char *text, const char *call, int err);

// Copy of n bytes of src through the host's allocator: a zero-filled block
// of at least one byte, so that an empty table still is a table.  Null when
// memory ran out.
void *copy_block(const void *src, size_t n);

// Runs the body of an entry point: a C++ allocation that fails inside it (a
// standard container in a host operation, say) is reported with
// report_malloc_fail and gives the entry point's failure result, instead of
// ending the process.
template <class F>
auto or_failure(F &&body, decltype(body()) failure) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report_malloc_fail();
        return failure;
    }
}

}  // namespace eccinfo

#endif
