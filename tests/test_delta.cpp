// The difference of two snapshots: one table of cases per source, the
// events of the fault manager, and allocation failure at every allocation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "eccinfo_int.h"
#include "sim_fixture.h"
#include "viradode_nvpair.h"

using testkit::captured;
using testkit::SimTest;

namespace {

// Path of the fault manager on the sim host. machine() makes it present or absent, and its
// presence decides whether the tests below take the counter path or the events path.
constexpr const char *kFmd = "/usr/lib/fm/fmd/fmd";

// Deleter that lets a Snap own a record. A test that leaves early through a failed ASSERT still
// frees it, and tables hung on the record need no release of their own because kro_free_ecc_info
// takes them along.
struct Free {
    void operator()(kro_ecc_info_t *p) const { kro_free_ecc_info(p); }
};
using Snap = std::unique_ptr<kro_ecc_info_t, Free>;

// Entry names are written with memcpy up to the field size, so a name that
// fills the whole field has no terminator inside it.
void put_name(char *dst, size_t field, const char *name) {
    // Clearing the whole field first leaves the bytes behind a short name zero. The tests compare
    // result tables with memcmp, so a stray byte after the name would show up as a difference.
    std::memset(dst, 0, field);
    std::memcpy(dst, name, std::min(field, std::strlen(name)));
}

// Base of the fixtures for each source. Call machine() before record(), because a record is
// stamped with the machine's kind when it is allocated. Tables and arrays come from the sim host's
// allocator, which keeps bytes() and the allocation counts in step with what a difference takes
// and gives back.
class Delta : public SimTest {
protected:
    // Machine class, release and presence of the fault manager; the record
    // of a snapshot takes its kind from these.
    void machine(const char *cls, const char *release, bool fma) {
        host->kernel.set_machine(cls);
        host->kernel.set_release(release);
        host->set_path_present(kFmd, fma);
    }
    Snap record() {
        Snap s(kro_alloc_ecc_info());
        EXPECT_NE(s, nullptr);
        return s;
    }
    // Zeroed memory from the sim host, to be hung on a record that then owns it. A request for
    // zero bytes is raised to one, so a table without entries still has a pointer and stays
    // distinct from a record with no table.
    template <class T> T *table(size_t bytes) {
        return static_cast<T *>(host->mem_calloc(1, bytes == 0 ? 1 : bytes));
    }
    // Bytes held by the sim host's allocator right now.
    size_t bytes() { return host->live_bytes(); }
    // Looks through the messages captured so far for an error about malloc(). Call
    // krotest_capture_start() before the step under test, so that messages of an earlier step are
    // not taken for its own.
    bool malloc_reported() {
        for (auto &m : captured())
            if (m.level == KRO_MSG_ERROR && m.text.find("Failed OS call: malloc()") != std::string::npos)
                return true;
        return false;
    }
};

// ------------------------------------------------------------------ qor4m

struct Q4m {
    // Slot in the table, which need not follow the order of the list. Slots that no element names
    // stay all zero.
    int idx;
    const char *name;
    uint32_t count;
};

// Release 5.8 with the fault manager absent, so that differences are taken from the fixed-size
// qor4m table. snap() builds the inputs and image() builds both those inputs and the expected
// result bytes.
class DeltaQor4m : public Delta {
protected:
    void SetUp() override {
        Delta::SetUp();
        machine("qor4m", "5.8", false);
    }
    // Lays the entries out as raw bytes at fixed offsets instead of filling qor4m_ce_entry_t. The
    // expected table is therefore built independently of how the structure's members are declared.
    static std::vector<char> image(const std::vector<Q4m> &ents) {
        std::vector<char> t(QOR4M_TAB_SIZE, 0);
        for (auto &e : ents) {
            char *p = t.data() + e.idx * QOR4M_ENT_SIZE;
            // An entry with an empty name still gets its count written below. That is how the
            // tests make an unused slot with a leftover count.
            put_name(p, QOR4M_NAME_SIZE, e.name);
            std::memcpy(p + QOR4M_COUNT_OFF, &e.count, 4);
        }
        return t;
    }
    // A snapshot as the reader makes it: the table and the wrapping sum of
    // the used entries' counts.
    Snap snap(const std::vector<Q4m> &ents, bool with_table = true, int32_t total_if_none = 0) {
        Snap s = record();
        s->ei_nent = KRO_QOR4M_NENT;
        // Without a table there is nothing to sum, so the caller gives the total directly. The
        // entry list is ignored in that case.
        if (!with_table) {
            s->ei_total = total_if_none;
            return s;
        }
        auto img = image(ents);
        s->ei_qor4m_tab = table<qor4m_ce_entry_t>(QOR4M_TAB_SIZE);
        std::memcpy(s->ei_qor4m_tab, img.data(), QOR4M_TAB_SIZE);
        // The sum is unsigned so that it wraps without undefined behaviour, and is turned into a
        // signed value only at the end. A single count of 0xFFFFFFFF becomes a total of -1, and a
        // newer total of 1 then gives 1 - (-1) = 2, as the row "counter wraps" expects.
        uint32_t total = 0;
        for (auto &e : ents)
            if (e.name[0] != '\0') total += e.count;
        s->ei_total = static_cast<int32_t>(total);
        return s;
    }
};

// Entries pair up by index and name. A paired entry gets newer minus older modulo 2^32, so 3 - 5
// is stored as 0xFFFFFFFE, while an entry with no partner keeps its newer count whole, as DIMMX
// keeps 4. Entries found only in the older snapshot vanish from the table but still count in the
// total: with A at 1 and B at 1 against A at 2, the total is 2 - 2 = 0 although A shows 1. Equal
// totals do not mean NULL here; a renamed module is enough for a result.
TEST_F(DeltaQor4m, Table) {
    struct Row {
        const char *what;
        std::vector<Q4m> older, newer;
        bool older_tab;
        bool expect_null;
        int32_t total;
        std::vector<Q4m> expect;  // the whole result table
    } rows[] = {
        {"unchanged", {{0, "DIMM0", 3}, {1, "DIMM1", 0}}, {{0, "DIMM0", 3}, {1, "DIMM1", 0}}, true, true, 0, {}},
        {"one count grows",
         {{0, "DIMM0", 3}, {5, "DIMM5", 1}},
         {{0, "DIMM0", 7}, {5, "DIMM5", 1}},
         true, false, 4,
         {{0, "DIMM0", 4}, {5, "DIMM5", 0}}},
        {"index used only in the newer, equal totals",
         {{0, "DIMM0", 5}},
         {{0, "DIMM0", 3}, {9, "DIMM9", 2}},
         true, false, 0,
         {{0, "DIMM0", 0xFFFFFFFEu}, {9, "DIMM9", 2}}},
        {"renamed module at the same index",
         {{3, "DIMM3", 4}}, {{3, "DIMMX", 4}}, true, false, 0, {{3, "DIMMX", 4}}},
        {"names fill all 8 bytes", {{7, "ABCDEFGH", 1}}, {{7, "ABCDEFGH", 2}}, true, false, 1, {{7, "ABCDEFGH", 1}}},
        {"counter wraps", {{0, "A", 0xFFFFFFFFu}}, {{0, "A", 1}}, true, false, 2, {{0, "A", 2}}},
        {"newer total below the older", {{0, "A", 10}}, {{0, "A", 4}}, true, false, -6, {{0, "A", 0xFFFFFFFAu}}},
        {"module removed", {{0, "A", 1}, {1, "B", 1}}, {{0, "A", 2}}, true, false, 0, {{0, "A", 1}}},
        // An unused older entry pairs with nothing, not even an unused newer one.
        {"both sides unused, counts differ",
         {{0, "A", 1}, {4, "", 5}}, {{0, "A", 2}, {4, "", 9}}, true, false, 1, {{0, "A", 1}, {4, "", 9}}},
        {"older without a table", {}, {{2, "B", 3}}, false, false, 3, {{2, "B", 3}}},
        {"older without a table, newer all unused", {}, {}, false, true, 0, {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        Snap o = snap(r.older, r.older_tab);
        Snap n = snap(r.newer);
        // Kept as a bare address because n is released before the end of the loop body. It is only
        // compared, never followed.
        const qor4m_ce_entry_t *ntab = n->ei_qor4m_tab;
        // Taken after both inputs exist, so any growth from here on belongs to the difference
        // alone.
        size_t before = bytes();
        Snap d(kro_get_delta_ecc_info(o.get(), n.get()));
        if (r.expect_null) {
            EXPECT_EQ(d, nullptr);
            // A NULL result must also leave no memory behind, such as a record allocated before
            // the snapshots were found equal.
            EXPECT_EQ(bytes(), before);
            continue;
        }
        ASSERT_NE(d, nullptr);
        // The record and its own 4096-byte table, nothing else.
        EXPECT_EQ(bytes() - before, sizeof(kro_ecc_info_t) + QOR4M_TAB_SIZE);
        EXPECT_NE(d->ei_qor4m_tab, ntab);
        // Both inputs go before the contents are read. A difference that pointed into one of them
        // would then be reading released memory instead of its own copy.
        o.reset();
        n.reset();
        EXPECT_EQ(d->ei_total, r.total);
        EXPECT_EQ(d->ei_nent, KRO_QOR4M_NENT);
        EXPECT_EQ(d->ei_is_qor4u, 0);
        EXPECT_EQ(d->ei_os_num, 8);
        EXPECT_EQ(d->ei_version, 2);
        EXPECT_EQ(d->ei_qor4u_tab1, nullptr);
        EXPECT_EQ(d->ei_qor4u_tab2, nullptr);
        EXPECT_EQ(d->ei_kstat_tab, nullptr);
        EXPECT_EQ(d->ei_fma_events, nullptr);
        ASSERT_NE(d->ei_qor4m_tab, nullptr);
        auto want = image(r.expect);
        // Compares all the bytes of the table, so slots missing from the expected list must be
        // zero and the bytes behind each name must match as well.
        EXPECT_EQ(std::memcmp(d->ei_qor4m_tab, want.data(), QOR4M_TAB_SIZE), 0);
    }
}

// With no newer table there is nothing to subtract entry by entry, yet the result is a record and
// not NULL. It carries only 4 - 9 = -5 as its total and has no table. The qor4u and kstat tables
// below give NULL in the same situation.
TEST_F(DeltaQor4m, NewerWithoutTableGivesTheDifferenceOfTheTotals) {
    Snap o = snap({{0, "A", 9}});
    Snap n = snap({}, false, 4);
    Snap d(kro_get_delta_ecc_info(o.get(), n.get()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ei_total, -5);
    EXPECT_EQ(d->ei_qor4m_tab, nullptr);
    EXPECT_EQ(d->ei_nent, KRO_QOR4M_NENT);
}

// -------------------------------------------------------------- qor4u kvm

struct Q4u {
    int idx;
    const char *name;
    // Signed 16-bit counters, so the difference of one entry wraps at 16 bits while the total of
    // the snapshot is kept in 32.
    int16_t c0, c1, c2;
};

struct Q4uSide {
    int layout;  // 1: ei_qor4u_tab1, 2: ei_qor4u_tab2, 0: no table
    uint32_t nent;
    std::vector<Q4u> ents;
};

// Release 5.8 on a qor4u machine, fault manager absent. Entries come in two layouts of different
// size, and ce_qor4u_kvm_struct_ver tells the library which one this process uses; each test has
// to set it before it takes a difference.
class DeltaQor4u : public Delta {
protected:
    void SetUp() override {
        Delta::SetUp();
        machine("qor4u", "5.8", false);
    }
    // Entry size for a layout. Any value other than 1 gives the size of layout 2, so callers must
    // not rely on it for a side without a table.
    static size_t esz(int layout) { return layout == 1 ? QOR4U_V1_ENT_SIZE : QOR4U_V2_ENT_SIZE; }
    static std::vector<char> image(int layout, uint32_t nent, const std::vector<Q4u> &ents) {
        std::vector<char> t(nent * esz(layout), 0);
        for (auto &e : ents) {
            char *p = t.data() + e.idx * esz(layout);
            put_name(p, QOR4U_NAME_SIZE, e.name);
            int16_t c[3] = {e.c0, e.c1, e.c2};
            std::memcpy(p + QOR4U_CNT_OFF, c, 6);
            if (layout == 2) p[66] = p[67] = 0x5A;  // bytes beside the counters are copied too
        }
        return t;
    }
    // Builds the record and stores the table under the pointer that matches the side's own layout.
    // That layout may differ from the version set for the process, which is how the rows about the
    // other layout are made.
    Snap snap(const Q4uSide &s) {
        Snap r = record();
        r->ei_nent = s.nent;
        int32_t total = 0;
        // Unused entries are left out of the total even though their counters are in the table.
        // The three counters are added as int, so the sum of one entry does not wrap at 16 bits.
        for (auto &e : s.ents)
            if (e.name[0] != '\0') total += e.c0 + e.c1 + e.c2;
        r->ei_total = total;
        if (s.layout == 0) return r;
        auto img = image(s.layout, s.nent, s.ents);
        // For a side with zero entries this still yields a pointer, so the row "newer with no
        // entries" tests a table of no entries and not a missing one.
        void *t = table<void>(img.size());
        if (!img.empty()) std::memcpy(t, img.data(), img.size());
        if (s.layout == 1) r->ei_qor4u_tab1 = static_cast<qor4u_ce_entry_v1_t *>(t);
        else r->ei_qor4u_tab2 = static_cast<qor4u_ce_entry_v2_t *>(t);
        return r;
    }
};

// When totals and entry numbers are equal, only entries paired by index and name are compared.
// Counts moved from A to B therefore give a result of -2 and 2, but a renamed module or a changed
// unused entry gives NULL, unlike qor4m. In the row "16-bit wrap" the second counter goes from
// -32768 to 32767, a step of 65535 that is stored as -1, while the totals -32763 and 32770 give
// 65533 without wrapping. An older table that is missing or in the other layout pairs with
// nothing, so newer entries are taken over whole.
TEST_F(DeltaQor4u, Table) {
    struct Row {
        const char *what;
        int ver;  // layout version of this process
        Q4uSide older, newer;
        bool expect_null;
        int32_t total;
        std::vector<Q4u> expect;  // the whole result table, newer nent entries
    } rows[] = {
        {"unchanged", 1, {1, 2, {{0, "DIMM0", 1, 2, 3}}}, {1, 2, {{0, "DIMM0", 1, 2, 3}}}, true, 0, {}},
        {"counters change, layout 1", 1,
         {1, 2, {{0, "DIMM0", 1, 2, 3}, {1, "DIMM1", 4, 0, 0}}},
         {1, 2, {{0, "DIMM0", 2, 2, 5}, {1, "DIMM1", 4, 0, 0}}},
         false, 3, {{0, "DIMM0", 1, 0, 2}, {1, "DIMM1", 0, 0, 0}}},
        {"counters change, layout 2", 2,
         {2, 3, {{2, "DIMM2", 0, 1, 0}}}, {2, 3, {{2, "DIMM2", 0, 4, 0}}},
         false, 3, {{2, "DIMM2", 0, 3, 0}}},
        {"16-bit wrap", 1,
         {1, 1, {{0, "M", 5, -32768, 0}}}, {1, 1, {{0, "M", 3, 32767, 0}}},
         false, 65533, {{0, "M", -2, -1, 0}}},
        {"counts moved between modules, equal totals", 1,
         {1, 2, {{0, "A", 2, 0, 0}, {1, "B", 0, 0, 0}}},
         {1, 2, {{0, "A", 0, 0, 0}, {1, "B", 2, 0, 0}}},
         false, 0, {{0, "A", -2, 0, 0}, {1, "B", 2, 0, 0}}},
        {"renamed module at the same index", 1,
         {1, 2, {{1, "DIMM1", 4, 0, 0}}}, {1, 2, {{1, "DIMMX", 4, 0, 0}}}, true, 0, {}},
        {"more older than newer entries", 1,
         {1, 4, {{0, "A", 1, 0, 0}, {3, "D", 5, 0, 0}}},
         {1, 2, {{0, "A", 4, 0, 0}, {1, "B", 2, 0, 0}}},
         false, 0, {{0, "A", 3, 0, 0}, {1, "B", 2, 0, 0}}},
        {"more newer than older entries", 2,
         {2, 1, {{0, "A", 1, 0, 0}}},
         {2, 3, {{0, "A", 2, 0, 0}, {2, "C", 7, 0, 0}}},
         false, 8, {{0, "A", 1, 0, 0}, {2, "C", 7, 0, 0}}},
        {"names fill all 60 bytes", 1,
         {1, 1, {{0, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", 1, 0, 0}}},
         {1, 1, {{0, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", 6, 0, 0}}},
         false, 5, {{0, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", 5, 0, 0}}},
        {"layout version not known", -1, {1, 1, {{0, "A", 1, 0, 0}}}, {1, 1, {{0, "A", 2, 0, 0}}}, true, 0, {}},
        {"newer holds the table of the other layout", 2,
         {1, 1, {{0, "A", 1, 0, 0}}}, {1, 1, {{0, "A", 2, 0, 0}}}, true, 0, {}},
        {"newer without a table", 1, {1, 1, {{0, "A", 1, 0, 0}}}, {0, 1, {}}, true, 0, {}},
        {"newer with no entries", 1, {1, 1, {{0, "A", 1, 0, 0}}}, {1, 0, {}}, true, 0, {}},
        {"both sides unused, counts differ", 1,
         {1, 2, {{0, "A", 1, 0, 0}, {1, "", 5, 0, 0}}},
         {1, 2, {{0, "A", 2, 0, 0}, {1, "", 9, 0, 0}}},
         false, 1, {{0, "A", 1, 0, 0}, {1, "", 9, 0, 0}}},
        {"only unused entries differ, equal totals", 1,
         {1, 2, {{1, "", 5, 0, 0}}}, {1, 2, {{1, "", 9, 0, 0}}}, true, 0, {}},
        {"older without a table, totals differ", 1,
         {0, 2, {}}, {1, 2, {{1, "B", 3, 0, 0}}}, false, 3, {{1, "B", 3, 0, 0}}},
        {"older holds the other layout, totals differ", 2,
         {1, 2, {{1, "B", 1, 0, 0}}}, {2, 2, {{1, "B", 3, 0, 0}}}, false, 2, {{1, "B", 3, 0, 0}}},
        {"older without a table, equal totals and sizes", 1,
         {0, 2, {}}, {1, 2, {{1, "B", 0, 0, 0}}}, true, 0, {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Set for each row because the variable outlives the row before it. It selects the layout
        // the library reads from both inputs and the one it writes.
        ce_qor4u_kvm_struct_ver = r.ver;
        Snap o = snap(r.older);
        Snap n = snap(r.newer);
        // Address of the newer table, remembered before n is released so that the result can be
        // shown to hold a copy.
        const void *ntab = r.newer.layout == 1 ? static_cast<const void *>(n->ei_qor4u_tab1)
                                               : static_cast<const void *>(n->ei_qor4u_tab2);
        size_t before = bytes();
        Snap d(kro_get_delta_ecc_info(o.get(), n.get()));
        if (r.expect_null) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(bytes(), before);
            continue;
        }
        ASSERT_NE(d, nullptr);
        // The result is sized by the newer snapshot. With four older and two newer entries it has
        // two, and the older entry at index 3 is dropped.
        const size_t tab_bytes = r.newer.nent * esz(r.ver);
        EXPECT_EQ(bytes() - before, sizeof(kro_ecc_info_t) + tab_bytes);
        o.reset();
        n.reset();
        EXPECT_EQ(d->ei_total, r.total);
        EXPECT_EQ(d->ei_nent, r.newer.nent);
        EXPECT_EQ(d->ei_is_qor4u, 1);
        EXPECT_EQ(d->ei_qor4m_tab, nullptr);
        EXPECT_EQ(d->ei_kstat_tab, nullptr);
        EXPECT_EQ(d->ei_fma_events, nullptr);
        const void *got = r.ver == 1 ? static_cast<const void *>(d->ei_qor4u_tab1)
                                     : static_cast<const void *>(d->ei_qor4u_tab2);
        // The pointer for the layout not in use must stay NULL, since a reader of the record tells
        // the layout by which of the two is set.
        EXPECT_EQ(r.ver == 1 ? static_cast<const void *>(d->ei_qor4u_tab2)
                             : static_cast<const void *>(d->ei_qor4u_tab1),
                  nullptr);
        ASSERT_NE(got, nullptr);
        EXPECT_NE(got, ntab);
        auto want = image(r.ver, r.newer.nent, r.expect);
        EXPECT_EQ(std::memcmp(got, want.data(), tab_bytes), 0);
    }
}

// ------------------------------------------------------------------ kstat

struct Ks {
    int idx;
    const char *name;
    uint64_t c0, c1, c2;
};

struct KsSide {
    // False leaves out the table only. The total is still summed from ents, so a row can have
    // differing totals and no table.
    bool table;
    uint32_t nent;
    std::vector<Ks> ents;
};

// The same machine class as for qor4u, but release 5.9 makes the library use the kstat table with
// its 64-bit counters.
class DeltaKstat : public Delta {
protected:
    void SetUp() override {
        Delta::SetUp();
        machine("qor4u", "5.9", false);
    }
    // The number of slots is a parameter because a snapshot has one entry more than ei_nent while
    // a difference has exactly ei_nent. Each idx must be below it.
    static std::vector<char> image(uint32_t slots, const std::vector<Ks> &ents) {
        std::vector<char> t(slots * KSTAT_ENT_SIZE, 0);
        for (auto &e : ents) {
            put_name(t.data() + e.idx * KSTAT_ENT_SIZE, KSTAT_NAME_SIZE, e.name);
            set_kstat_cnt(t.data(), e.idx, 0, e.c0);
            set_kstat_cnt(t.data(), e.idx, 1, e.c1);
            set_kstat_cnt(t.data(), e.idx, 2, e.c2);
        }
        return t;
    }
    // As the reader makes it: nent + 1 entries, the total the wrapping sum
    // of the low halves of every counter.
    Snap snap(const KsSide &s) {
        Snap r = record();
        r->ei_nent = s.nent;
        // Entries with an empty name are summed too, unlike in the qor4m and qor4u snapshots. The
        // row "both sides unused, counts differ" therefore expects 11 - 6 = 5, not 1.
        uint32_t total = 0;
        for (auto &e : s.ents)
            total += static_cast<uint32_t>(e.c0) + static_cast<uint32_t>(e.c1) + static_cast<uint32_t>(e.c2);
        r->ei_total = static_cast<int32_t>(total);
        if (!s.table) return r;
        auto img = image(s.nent + 1, s.ents);
        r->ei_kstat_tab = table<kstat_ce_entry_t>(img.size());
        std::memcpy(r->ei_kstat_tab, img.data(), img.size());
        return r;
    }
};

// Here equal totals are enough for NULL, even when counts moved from one module to another.
// Counters are subtracted as full 64-bit values while the totals use only low halves. In the row
// "borrow of the low halves" the first counter goes from 2^32 - 1 to 2^32, a difference of 1, and
// the third from 2 * 2^32 to 3 * 2^32 + 1, a difference of 2^32 + 1. The low halves add up to 4
// after wrapping in the older snapshot and to 6 in the newer, which makes the total 2.
TEST_F(DeltaKstat, Table) {
    const uint64_t k32 = 1ull << 32;
    struct Row {
        const char *what;
        KsSide older, newer;
        bool expect_null;
        int32_t total;
        std::vector<Ks> expect;  // the whole result table, newer nent entries
    } rows[] = {
        {"unchanged", {true, 2, {{0, "A", 1, 2, 3}}}, {true, 2, {{0, "A", 1, 2, 3}}}, true, 0, {}},
        {"counts moved between modules, equal totals",
         {true, 2, {{0, "A", 2, 0, 0}, {1, "B", 0, 0, 0}}},
         {true, 2, {{0, "A", 0, 0, 0}, {1, "B", 2, 0, 0}}}, true, 0, {}},
        {"borrow of the low halves",
         {true, 1, {{0, "A", k32 - 1, 5, 2 * k32}}},
         {true, 1, {{0, "A", k32, 5, 3 * k32 + 1}}},
         false, 2, {{0, "A", 1, 0, k32 + 1}}},
        {"newer total below the older",
         {true, 1, {{0, "A", 10, 0, 0}}}, {true, 1, {{0, "A", 4, 0, 0}}},
         false, -6, {{0, "A", ~0ull - 5, 0, 0}}},
        {"more older than newer entries",
         {true, 3, {{0, "A", 1, 0, 0}, {2, "C", 9, 0, 0}}},
         {true, 2, {{0, "A", 3, 0, 0}, {1, "B", 1, 0, 0}}},
         false, -6, {{0, "A", 2, 0, 0}, {1, "B", 1, 0, 0}}},
        {"renamed module at the same index",
         {true, 1, {{0, "A", 1, 0, 0}}}, {true, 1, {{0, "B", 3, 0, 0}}}, false, 2, {{0, "B", 3, 0, 0}}},
        {"names fill all 60 bytes",
         {true, 1, {{0, "KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK", 1, 0, 0}}},
         {true, 1, {{0, "KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK", 4, 0, 0}}},
         false, 3, {{0, "KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK", 3, 0, 0}}},
        {"both sides unused, counts differ",
         {true, 2, {{0, "A", 1, 0, 0}, {1, "", 5, 0, 0}}},
         {true, 2, {{0, "A", 2, 0, 0}, {1, "", 9, 0, 0}}},
         false, 5, {{0, "A", 1, 0, 0}, {1, "", 9, 0, 0}}},
        {"older without a table", {false, 1, {}}, {true, 1, {{0, "A", 4, 0, 0}}}, false, 4, {{0, "A", 4, 0, 0}}},
        {"newer without a table", {true, 1, {{0, "A", 1, 0, 0}}}, {false, 1, {{0, "A", 2, 0, 0}}}, true, 0, {}},
        {"newer with no entries", {true, 1, {{0, "A", 1, 0, 0}}}, {true, 0, {}}, true, 0, {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        Snap o = snap(r.older);
        Snap n = snap(r.newer);
        const kstat_ce_entry_t *ntab = n->ei_kstat_tab;
        size_t before = bytes();
        Snap d(kro_get_delta_ecc_info(o.get(), n.get()));
        if (r.expect_null) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(bytes(), before);
            continue;
        }
        ASSERT_NE(d, nullptr);
        // Exactly nent entries: no spare entry in a difference.
        const size_t tab_bytes = r.newer.nent * KSTAT_ENT_SIZE;
        EXPECT_EQ(bytes() - before, sizeof(kro_ecc_info_t) + tab_bytes);
        EXPECT_NE(d->ei_kstat_tab, ntab);
        o.reset();
        n.reset();
        EXPECT_EQ(d->ei_total, r.total);
        EXPECT_EQ(d->ei_nent, r.newer.nent);
        EXPECT_EQ(d->ei_os_num, 9);
        EXPECT_EQ(d->ei_qor4m_tab, nullptr);
        EXPECT_EQ(d->ei_qor4u_tab1, nullptr);
        EXPECT_EQ(d->ei_qor4u_tab2, nullptr);
        EXPECT_EQ(d->ei_fma_events, nullptr);
        ASSERT_NE(d->ei_kstat_tab, nullptr);
        // Built with nent slots and not nent + 1, to match the size of a difference.
        auto want = image(r.newer.nent, r.expect);
        EXPECT_EQ(std::memcmp(d->ei_kstat_tab, want.data(), tab_bytes), 0);
    }
}

// ----------------------------------------------------------------- events

// An event: its "ena", or none; "id" tells the copies apart.
struct Ev {
    std::optional<uint64_t> ena;
    const char *id;
};

// Release 5.10 with the fault manager present, which selects the events path. Events are matched
// by "ena" alone; "id" exists only so that the tests can tell which event was copied.
class DeltaEvents : public Delta {
protected:
    void SetUp() override {
        Delta::SetUp();
        machine("qor4u", "5.10", true);
    }
    // A fault-manager snapshot; no array at all when has_array is false.
    Snap snap(const std::vector<Ev> &evs, bool has_array = true) {
        Snap r = record();
        if (!has_array) return r;
        // One slot more than there are events. mem_calloc leaves it NULL, and that ends the array.
        r->ei_fma_events = static_cast<nvlist_t **>(host->mem_calloc(evs.size() + 1, sizeof(nvlist_t *)));
        for (size_t i = 0; i < evs.size(); ++i) {
            nvlist_t *l = nullptr;
            EXPECT_EQ(nvlist_alloc(&l, 0, 0), 0);
            nvlist_add_string(l, "class", "ereport.cpu.corvane-A.ce");
            // Left out altogether when the event has no ena, so a lookup of the name fails instead
            // of finding a zero.
            if (evs[i].ena) nvlist_add_uint64(l, "ena", *evs[i].ena);
            nvlist_add_string(l, "id", evs[i].id);
            r->ei_fma_events[i] = l;
        }
        r->ei_total = static_cast<int32_t>(evs.size());
        return r;
    }
    // Reads the ids of as many events as ei_total claims. A missing event or id becomes "?", so a
    // total that is too high shows as a mismatch in the comparison and does not crash the test.
    // The strings are copies and do not depend on the lists.
    static std::vector<std::string> ids(const kro_ecc_info_t *d) {
        std::vector<std::string> out;
        for (int i = 0; i < d->ei_total; ++i) {
            const char *id = nullptr;
            if (d->ei_fma_events[i] == nullptr ||
                nvlist_lookup_string(d->ei_fma_events[i], "id", &id) != 0)
                out.push_back("?");
            else out.push_back(id);
        }
        return out;
    }
};

// The result holds the newer events whose ena does not occur in the older snapshot, in the order
// of the newer one; the order of the older does not matter. If nothing is new, the result is a
// record with an empty array and a total of 0, where the counter sources give NULL for no change.
// Only a newer snapshot without an array gives NULL. The last row has eight new events and so
// makes the array grow.
TEST_F(DeltaEvents, Table) {
    struct Row {
        const char *what;
        std::vector<Ev> older;
        bool older_array;
        std::vector<Ev> newer;
        bool newer_array;
        bool expect_null;
        std::vector<std::string> expect;
    } rows[] = {
        {"new events after the old ones",
         {{1, "a"}, {2, "b"}}, true, {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, true, false, {"c", "d"}},
        {"an event without ena is never copied",
         {}, true, {{std::nullopt, "x"}, {5, "e"}}, true, false, {"e"}},
        {"an older event without ena matches nothing",
         {{std::nullopt, "x"}}, true, {{7, "g"}}, true, false, {"g"}},
        {"events present in both", {{3, "c"}, {9, "i"}}, true, {{9, "i"}, {3, "c"}}, true, false, {}},
        {"older without an events array", {}, false, {{7, "g"}, {8, "h"}}, true, false, {"g", "h"}},
        {"newer array without events", {{1, "a"}}, true, {}, true, false, {}},
        {"newer without an events array", {{1, "a"}}, true, {}, false, true, {}},
        {"more new events than the first slots hold",
         {{2, "b"}}, true,
         {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "f"}, {7, "g"}, {8, "h"}, {9, "i"}}, true,
         false, {"a", "c", "d", "e", "f", "g", "h", "i"}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        Snap o = snap(r.older, r.older_array);
        Snap n = snap(r.newer, r.newer_array);
        Snap d(kro_get_delta_ecc_info(o.get(), n.get()));
        if (r.expect_null) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        // The copies outlive both inputs.
        o.reset();
        n.reset();
        ASSERT_NE(d->ei_fma_events, nullptr);
        EXPECT_EQ(d->ei_total, static_cast<int32_t>(r.expect.size()));
        // The array must end with NULL right behind the last event, even when it has no events,
        // since a reader may walk it without looking at ei_total.
        EXPECT_EQ(d->ei_fma_events[d->ei_total], nullptr);
        EXPECT_EQ(ids(d.get()), r.expect);
        EXPECT_EQ(d->ei_qor4m_tab, nullptr);
        EXPECT_EQ(d->ei_kstat_tab, nullptr);
    }
}

// A failed copy inside the nvpair library costs one event, not the whole difference. Event "a" is
// dropped, "b" moves into slot 0, slot 1 ends the array, and no message is written. A failed
// allocation of the host is treated differently, see fail_each_allocation().
TEST_F(DeltaEvents, AnEventThatCannotBeCopiedIsLeftOutSilently) {
    Snap o = snap({});
    Snap n = snap({{1, "a"}, {2, "b"}});
    krotest_capture_start();
    // Armed only after both snapshots are built, because building them allocates lists as well and
    // would use up the failure.
    nvpair_test_fail_alloc_at(1);  // the copy of the first new event
    Snap d(kro_get_delta_ecc_info(o.get(), n.get()));
    nvpair_test_fail_alloc_at(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ids(d.get()), std::vector<std::string>{"b"});
    EXPECT_EQ(d->ei_fma_events[1], nullptr);
    EXPECT_TRUE(captured().empty());
}

TEST_F(DeltaEvents, CounterSnapshotsWhereTheFaultManagerIsInstalledGiveNull) {
    // qor4m tables and kstat tables alike: the events path has no array
    // to compare.
    Snap o = record(), n = record();
    o->ei_nent = n->ei_nent = 2;
    // Three entries for an ei_nent of 2, since a kstat snapshot has a spare entry at its end.
    o->ei_kstat_tab = table<kstat_ce_entry_t>(3 * KSTAT_ENT_SIZE);
    n->ei_kstat_tab = table<kstat_ce_entry_t>(3 * KSTAT_ENT_SIZE);
    put_name(n->ei_kstat_tab[0].ce_name, KSTAT_NAME_SIZE, "A");
    set_kstat_cnt(n->ei_kstat_tab, 0, 0, 4);
    n->ei_total = 4;
    size_t before = bytes();
    EXPECT_EQ(kro_get_delta_ecc_info(o.get(), n.get()), nullptr);
    EXPECT_EQ(bytes(), before);

    Snap mo = record(), mn = record();
    // record() marks the records as qor4u because the fixture's machine is one, so the flag is
    // cleared by hand to make them look like qor4m snapshots.
    mo->ei_is_qor4u = mn->ei_is_qor4u = 0;
    mo->ei_qor4m_tab = table<qor4m_ce_entry_t>(QOR4M_TAB_SIZE);
    mn->ei_qor4m_tab = table<qor4m_ce_entry_t>(QOR4M_TAB_SIZE);
    put_name(mn->ei_qor4m_tab[0].ce_name, QOR4M_NAME_SIZE, "A");
    mn->ei_qor4m_tab[0].ce_count = 1;
    mn->ei_total = 1;
    before = bytes();
    EXPECT_EQ(kro_get_delta_ecc_info(mo.get(), mn.get()), nullptr);
    EXPECT_EQ(bytes(), before);
}

// ------------------------------------------------------------ arguments

TEST_F(DeltaQor4m, NullOrTheSameRecordTwiceGivesNullAndAllocatesNothing) {
    Snap a = snap({{0, "A", 1}});
    Snap b = snap({{0, "A", 2}});
    // Counts allocations made and not bytes held, so memory that was taken and given back again
    // within the call would be noticed too.
    long allocs = host->alloc_count();
    EXPECT_EQ(kro_get_delta_ecc_info(a.get(), a.get()), nullptr);
    EXPECT_EQ(kro_get_delta_ecc_info(nullptr, b.get()), nullptr);
    EXPECT_EQ(kro_get_delta_ecc_info(a.get(), nullptr), nullptr);
    EXPECT_EQ(host->alloc_count(), allocs);
}

// The events path needs its own case: two equal but separate event snapshots give an empty record,
// while the same record passed twice gives NULL.
TEST_F(DeltaEvents, TheSameRecordTwiceGivesNull) {
    Snap a = snap({{1, "a"}});
    EXPECT_EQ(kro_get_delta_ecc_info(a.get(), a.get()), nullptr);
}

// ---------------------------------------------------- allocation failure

// Fails each host allocation of one difference in turn: every failure is
// reported and gives NULL with nothing left allocated; the loop ends with
// the first run that needs fewer allocations than the one made to fail.
template <class Fix>
void fail_each_allocation(Fix &t, kro_ecc_info_t *o, kro_ecc_info_t *n, long at_least) {
    // Taken with both inputs already allocated, so it is the level that each round must return to.
    long live = t.host->live_allocs();
    long n_fail = 1;
    for (;; ++n_fail) {
        SCOPED_TRACE(n_fail);
        krotest_capture_start();
        t.host->fail_alloc_at(n_fail);
        long start = t.host->alloc_count();
        kro_ecc_info_t *d = kro_get_delta_ecc_info(o, n);
        long used = t.host->alloc_count() - start;
        // Switched off at once, so that the checks and the release below cannot run into the
        // planned failure.
        t.host->fail_alloc_at(0);
        // Fewer allocations than n_fail means the failure was never reached, so this run has to
        // succeed.
        if (used < n_fail) {
            ASSERT_NE(d, nullptr);
            kro_free_ecc_info(d);
            break;
        }
        EXPECT_EQ(d, nullptr);
        EXPECT_TRUE(t.malloc_reported());
        EXPECT_EQ(t.host->live_allocs(), live);
        // NULL in a round that passes. If a record did come back, it is released here so that the
        // live count of the following rounds is not thrown off.
        kro_free_ecc_info(d);
    }
    // The loop leaves with n_fail one above the number of allocations made, so this demands at
    // least at_least of them. It guards against a difference that ends early without reaching its
    // table or array.
    EXPECT_GT(n_fail, at_least);  // every allocation was tried
    EXPECT_EQ(t.host->live_allocs(), live);
}

// Makes members of Delta public because fail_each_allocation() is a free function and could not
// reach them otherwise. There is no SetUp() here, so each test calls machine() itself before its
// first record().
class DeltaFail : public Delta {
public:
    using Delta::host;
    using Delta::malloc_reported;
    using Delta::table;
    using Delta::record;
};

// The same module on both sides, with its count going from 0 to 2, so a run without a failure has
// a difference to return. The two allocations asked for are the record and its table.
TEST_F(DeltaFail, Qor4m) {
    machine("qor4m", "5.8", false);
    Snap o = record(), n = record();
    o->ei_qor4m_tab = table<qor4m_ce_entry_t>(QOR4M_TAB_SIZE);
    n->ei_qor4m_tab = table<qor4m_ce_entry_t>(QOR4M_TAB_SIZE);
    put_name(o->ei_qor4m_tab[0].ce_name, QOR4M_NAME_SIZE, "A");
    put_name(n->ei_qor4m_tab[0].ce_name, QOR4M_NAME_SIZE, "A");
    n->ei_qor4m_tab[0].ce_count = 2;
    n->ei_total = 2;
    fail_each_allocation(*this, o.get(), n.get(), 2);
}

TEST_F(DeltaFail, Qor4uBothLayouts) {
    machine("qor4u", "5.8", false);
    for (int v : {1, 2}) {
        SCOPED_TRACE(v);
        // Has to match the pointer filled below. Otherwise the library would find no table of its
        // layout and return NULL in the run that must succeed.
        ce_qor4u_kvm_struct_ver = v;
        size_t esz = v == 1 ? QOR4U_V1_ENT_SIZE : QOR4U_V2_ENT_SIZE;
        Snap o = record(), n = record();
        o->ei_nent = n->ei_nent = 2;
        void *ot = table<void>(2 * esz), *nt = table<void>(2 * esz);
        // Copying just "A" is enough, since the table was allocated zeroed and the rest of the
        // name field is already clear.
        std::strcpy(static_cast<char *>(ot), "A");
        std::strcpy(static_cast<char *>(nt), "A");
        int16_t c = 3;
        std::memcpy(static_cast<char *>(nt) + QOR4U_CNT_OFF, &c, 2);
        n->ei_total = 3;
        if (v == 1) {
            o->ei_qor4u_tab1 = static_cast<qor4u_ce_entry_v1_t *>(ot);
            n->ei_qor4u_tab1 = static_cast<qor4u_ce_entry_v1_t *>(nt);
        } else {
            o->ei_qor4u_tab2 = static_cast<qor4u_ce_entry_v2_t *>(ot);
            n->ei_qor4u_tab2 = static_cast<qor4u_ce_entry_v2_t *>(nt);
        }
        fail_each_allocation(*this, o.get(), n.get(), 2);
    }
}

// The older entry has no name, so the newer one pairs with nothing and is taken over whole. The
// totals 0 and 5 differ, which the kstat source needs before it gives a result.
TEST_F(DeltaFail, Kstat) {
    machine("qor4u", "5.9", false);
    Snap o = record(), n = record();
    o->ei_nent = n->ei_nent = 1;
    o->ei_kstat_tab = table<kstat_ce_entry_t>(2 * KSTAT_ENT_SIZE);
    n->ei_kstat_tab = table<kstat_ce_entry_t>(2 * KSTAT_ENT_SIZE);
    std::strcpy(n->ei_kstat_tab[0].ce_name, "A");
    set_kstat_cnt(n->ei_kstat_tab, 0, 0, 5);
    n->ei_total = 5;
    fail_each_allocation(*this, o.get(), n.get(), 2);
}

TEST_F(DeltaFail, EventsWhileTheArrayGrows) {
    machine("qor4u", "5.10", true);
    Snap o = record(), n = record();
    // More than the first four slots, so the failures also hit the array when it already holds
    // copied events, and those copies must be released as well.
    const int kEvents = 6;
    n->ei_fma_events = static_cast<nvlist_t **>(host->mem_calloc(kEvents + 1, sizeof(nvlist_t *)));
    for (int i = 0; i < kEvents; ++i) {
        nvlist_alloc(&n->ei_fma_events[i], 0, 0);
        // Each ena is different and the older record has no array, so all six events count as new.
        nvlist_add_uint64(n->ei_fma_events[i], "ena", 100 + i);
    }
    n->ei_total = kEvents;
    // The record, the first four slots and one growth per new event.
    fail_each_allocation(*this, o.get(), n.get(), 2 + kEvents);
}

}  // namespace

// ------------------------------------------------------ errmon delta

namespace {

// Outcome of one errmon run: its exit status, or -1 if the shell did not exit normally, and
// everything written to each of the two streams.
struct CliRun {
    int status;
    std::string out, err;
};

// Reads a whole file in pieces of 512 bytes. A file that cannot be opened gives an empty string,
// the same as an empty file.
std::string slurp(const std::string &path) {
    std::string s;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// Runs the errmon program built beside the tests with a shell argument list.
CliRun errmon_run(const std::string &args) {
    // Must be a writable array, because mkdtemp() replaces the X characters in place with the name
    // it picked.
    char dir[] = "/tmp/delta_cliXXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    std::string cmd = std::string(VIRADODE_BUILD_DIR "/tools/errmon ") + args + " >" + d + "/out 2>" + d + "/err";
    int rc = std::system(cmd.c_str());
    // Both files are read here, before they are removed. rmdir() below only works on an empty
    // directory, so both have to be gone by then.
    CliRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(d + "/out"), slurp(d + "/err")};
    std::remove((d + "/out").c_str());
    std::remove((d + "/err").c_str());
    rmdir(dir);
    return r;
}

// Each row gives part of the expected message, looked up anywhere in the error output. A bad
// argument ends with status 2 and prints nothing on standard output. 86401 is one above the upper
// limit, and the number of twenty nines does not fit into 64 bits, so it must be refused and not
// wrapped or cut to something in range.
TEST(ErrmonDelta, RefusesAnythingButOneWholeNumberOfSeconds) {
    struct {
        const char *args, *err;
    } rows[] = {
        {"delta", "delta: expected one argument, SECONDS"},
        {"delta 1 2", "delta: expected one argument, SECONDS"},
        {"delta x", "SECONDS must be a whole number from 0 to 86400, not 'x'"},
        {"delta -1", "not '-1'"},
        {"delta 1.5", "not '1.5'"},
        {"delta ' 3'", "not ' 3'"},
        {"delta ''", "not ''"},
        {"delta 86401", "not '86401'"},
        {"delta 99999999999999999999", "not '99999999999999999999'"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.args);
        CliRun got = errmon_run(r.args);
        EXPECT_EQ(got.status, 2);
        EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
        EXPECT_TRUE(got.out.empty());
    }
    // Zero seconds is accepted; on a root without ECC counters the program
    // says it has no snapshot (with counters: test_edac.cpp).
    char root[] = "/tmp/delta_rootXXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    CliRun zero = errmon_run(std::string("delta --root ") + root + " 0");
    // Removed before the checks, so a failing one does not leave the directory behind.
    rmdir(root);
    // Status 1 and not 2: the argument was accepted and the run failed later, for want of a
    // snapshot.
    EXPECT_EQ(zero.status, 1);
    EXPECT_EQ(zero.out, "");
    EXPECT_NE(zero.err.find("no memory ECC snapshot available"), std::string::npos) << zero.err;
}

}  // namespace
