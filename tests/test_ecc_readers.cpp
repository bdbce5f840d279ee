// The kernel counter readers, through kro_get_ecc_info on a simulated
// kernel: tables, totals, the messages of every failure, and allocation
// failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ecc_kernels.h"
#include "eccinfo_int.h"
#include "krotest.h"
#include "sim_host.h"
#include "viradode.h"

using namespace ecctest;
using Msgs = std::vector<std::pair<int, std::string>>;

namespace {

// Differs from text_b by one blank between the call name and the line break. The tests compare
// whole messages, so the two forms can't be swapped: the failed kstat_open() and the failed lookup
// of ecc-info are expected in this form, the other kstat failures below in that of text_b.
std::string text_a(const std::string &call, const std::string &info) {
    return "ERROR: Internal Software Error: Failed OS call: " + call +
           " \n   Potential memory or other resources problem encountered.\n"
           "   Additional Error Information: " + info + "\n";
}
std::string text_b(const std::string &call, const std::string &info) {
    return "ERROR: Internal Software Error: Failed OS call: " + call +
           "\n   Potential memory or other resources problem encountered.\n"
           "   Additional Error Information: " + info + "\n";
}
std::string symbol_text(const std::string &sym) {
    return "ERROR: Internal Software Error: Symbol " + sym +
           " not found in kernel image.\n"
           "   Memory ECC error monitoring capability may be unavailable.\n"
           "   Potential memory allocation or other resources problem encountered.\n";
}
const char *KVM_OPEN_TEXT =
    "ERROR: Internal Software Error: Call to kvm_open() failed.\n"
    "   Memory ECC error monitoring capability may be unavailable.\n"
    "   Potential memory allocation or other resources problem encountered.\n";
const char *VERSION_TEXT =
    "ERROR: Internal Software Error: Unexpected kstat library version found.\n"
    "    Memory ECC error monitoring capability may be unavailable.\n";

// Messages of one kro_get_ecc_info call, and its result.
struct Take {
    // Owned by the test that called take(), which has to pass it to kro_free_ecc_info. Otherwise
    // the allocation count checked in the fixtures' TearDown stays above zero.
    kro_ecc_info_t *ei;
    Msgs msgs;
    // Keeps whatever is not a debug message, so an unexpected informational message also counts
    // here and breaks the size checks of the failure tests.
    Msgs errors() const {
        Msgs v;
        for (auto &m : msgs)
            if (m.first != KRO_MSG_DEBUG) v.push_back(m);
        return v;
    }
    Msgs debug() const {
        Msgs v;
        for (auto &m : msgs)
            if (m.first == KRO_MSG_DEBUG) v.push_back(m);
        return v;
    }
};

// Runs one read with the message capture around it. The messages are copied into the result before
// the capture is stopped, so a test may call this repeatedly and see the messages of the latest
// read alone.
Take take() {
    krotest_capture_start();
    kro_ecc_info_t *ei = kro_get_ecc_info();
    Take t{ei, captured()};
    krotest_capture_stop();
    return t;
}

class Qor4m : public ::testing::Test {
protected:
    void SetUp() override {
        h->kernel.set_machine("qor4m");
        h->kernel.set_release("5.8");
    }
    // gtest runs TearDown before it destroys the fixture's members, so the simulated host is still
    // there to be asked. A record that a test or the library forgot to release shows up here.
    void TearDown() override { EXPECT_EQ(h->live_allocs(), 0); }
    vhost::SimHostScope h;
};

TEST_F(Qor4m, TotalOfUsedEntriesWraps) {
    // An empty name marks an entry as unused. Its 1000 stays in the table but is left out of the
    // total: 5 + 4294967295 + 3 is 4294967303, which is 7 modulo 2^32.
    qor4m_kernel(h->kernel, {{"J0100", 5}, {"", 1000}, {"J0200", 0xFFFFFFFFu}, {"J0300", 3}});
    Take t = take();
    ASSERT_NE(t.ei, nullptr);
    EXPECT_TRUE(t.msgs.empty());
    // The entry count is the fixed capacity of the qor4m table, not the four entries supplied
    // above.
    EXPECT_EQ(t.ei->ei_nent, 256u);
    EXPECT_EQ(t.ei->ei_total, 7);  // 5 + (2^32 - 1) + 3, wrapping; the unused entry adds nothing
    EXPECT_STREQ(t.ei->ei_qor4m_tab[2].ce_name, "J0200");
    EXPECT_EQ(t.ei->ei_qor4m_tab[1].ce_count, 1000u);
    EXPECT_EQ(t.ei->ei_qor4u_tab1, nullptr);
    EXPECT_EQ(t.ei->ei_kstat_tab, nullptr);
    kro_free_ecc_info(t.ei);
}

TEST_F(Qor4m, TotalTakesEveryEntryUpToTheLast) {
    std::vector<M> ents;
    // Entry i is named J(1000 + i) and counts i + 1, so the counts run from 1 to 256 and add up to
    // 32896. Stopping one entry early would give 32640, so the total alone reveals a wrong loop
    // bound.
    for (uint32_t i = 0; i < KRO_QOR4M_NENT; ++i) ents.push_back({"J" + std::to_string(1000 + i), i + 1});
    qor4m_kernel(h->kernel, ents);
    Take t = take();
    ASSERT_NE(t.ei, nullptr);
    EXPECT_EQ(t.ei->ei_total, 256 * 257 / 2);
    EXPECT_STREQ(t.ei->ei_qor4m_tab[KRO_QOR4M_NENT - 1].ce_name, "J1255");
    kro_free_ecc_info(t.ei);
}

TEST_F(Qor4m, ShortOrFailedReadNamesTheSymbol) {
    qor4m_kernel(h->kernel, {{"J0100", 5}});
    for (int fail = 0; fail < 2; ++fail) {
        // The first pass delivers 4095 bytes, one less than the 4096-byte table, and the second
        // makes the read itself fail. Both must end in the same message, so a partial qor4m table
        // is never accepted.
        if (fail) h->kernel.fail_read_at(QOR4M_ADDR, EFAULT);
        else h->kernel.short_read_at(QOR4M_ADDR, 4095);
        Take t = take();
        EXPECT_EQ(t.ei, nullptr);
        ASSERT_EQ(t.msgs.size(), 1u);
        EXPECT_EQ(t.msgs[0].first, KRO_MSG_ERROR);
        EXPECT_EQ(t.msgs[0].second, symbol_text("mem_ce_simm"));
        // Checked within the loop so that a record left behind is tied to the pass that lost it.
        EXPECT_EQ(h->live_allocs(), 0);
    }
}

// A symbol that can't be looked up gives a null result without any message, unlike a symbol that
// is found but can't be read, which is reported with symbol_text.
TEST_F(Qor4m, MissingSymbolFailsSilently) {
    qor4m_kernel(h->kernel, {{"J0100", 5}});
    h->kernel.remove_symbol("mem_ce_simm");
    Take t = take();
    EXPECT_EQ(t.ei, nullptr);
    EXPECT_TRUE(t.msgs.empty());
}

TEST_F(Qor4m, KvmOpenFailureIsReportedAndRetried) {
    qor4m_kernel(h->kernel, {{"J0100", 5}});
    // The failure stays armed until it is set back to 0 below. The first attempt must therefore
    // not leave anything behind that keeps the second from opening the kernel again.
    h->kernel.fail_kvm_open(ENOMEM);
    Take t = take();
    EXPECT_EQ(t.ei, nullptr);
    ASSERT_EQ(t.msgs.size(), 1u);
    EXPECT_EQ(t.msgs[0].first, KRO_MSG_ERROR);
    EXPECT_EQ(t.msgs[0].second, KVM_OPEN_TEXT);
    EXPECT_EQ(h->kernel.kvm_last_prefix(), "viradode");

    h->kernel.fail_kvm_open(0);
    char name[] = "memtest";
    // The global points into a local array, so it has to be reset to null before the test returns.
    // It is reset right after the read, before the assertions that could leave the function early.
    test_name = name;
    t = take();
    test_name = nullptr;
    ASSERT_NE(t.ei, nullptr);
    EXPECT_EQ(t.ei->ei_total, 5);
    EXPECT_EQ(h->kernel.kvm_last_prefix(), "memtest");
    kro_free_ecc_info(t.ei);

    // The handle is kept.
    kro_free_ecc_info(take().ei);
    // Three reads but two opens: the one that failed and the one that succeeded. The third read
    // uses the handle left open by the second, while a failed open is not remembered.
    EXPECT_EQ(h->kernel.kvm_open_calls(), 2);
}

TEST_F(Qor4m, EmptyTestNameGivesTheLibraryPrefix) {
    qor4m_kernel(h->kernel, {});
    char empty[] = "";
    // An empty string has to be treated like a null test_name: the prefix falls back to the
    // library's own name instead of being blank.
    test_name = empty;
    kro_free_ecc_info(take().ei);
    test_name = nullptr;
    EXPECT_EQ(h->kernel.kvm_last_prefix(), "viradode");
}

TEST_F(Qor4m, NullRecordIsRefused) { EXPECT_EQ(read_qor4m_kvm_ecc(nullptr), -1); }

// ------------------------------------------------------------ qor4u kvm

class Qor4uKvm : public ::testing::Test {
protected:
    // With this machine class a 5.8 release is read through kvm. The Kstat fixture differs in the
    // release alone, 5.9, and that is enough to switch to the other reader.
    void SetUp() override {
        h->kernel.set_machine("qor4u");
        h->kernel.set_release("5.8");
    }
    void TearDown() override { EXPECT_EQ(h->live_allocs(), 0); }
    vhost::SimHostScope h;
};

TEST_F(Qor4uKvm, LayoutFollowsVerboseSymbolAndNegativeCountersLowerTheTotal) {
    // The blank entry's 300 is skipped and the signed counters are added as they are: 10 - 3 + 2 -
    // 32768 + 0 + 1 = -32758. Reading the 16-bit values as unsigned would give a large positive
    // total instead.
    std::vector<U> ents = {{"DIMM0", 10, -3, 2}, {"", 100, 100, 100}, {"DIMM2", -32768, 0, 1}};
    // Both layouts go through the same host one after the other, so the layout must be determined
    // again on each read. A value kept from the first pass would fail the second.
    for (int ver : {1, 2}) {
        SCOPED_TRACE(ver);
        qor4u_kernel(h->kernel, ver, ents);
        Take t = take();
        ASSERT_NE(t.ei, nullptr);
        EXPECT_EQ(ce_qor4u_kvm_struct_ver, ver);
        EXPECT_EQ(t.ei->ei_nent, 3u);
        EXPECT_EQ(t.ei->ei_total, 10 - 3 + 2 - 32768 + 0 + 1);
        // Layout 1 uses 66 bytes per entry and layout 2 uses 68, so three entries take 198 or 204
        // bytes. The same product appears in the debug message checked below.
        size_t esz = ver == 1 ? 66 : 68;
        const void *tab = ver == 1 ? static_cast<const void *>(t.ei->ei_qor4u_tab1)
                                   : static_cast<const void *>(t.ei->ei_qor4u_tab2);
        ASSERT_NE(tab, nullptr);
        // The table pointer of the other layout must stay null, since the pointer that is set
        // tells users of the record which entry size applies.
        EXPECT_EQ(ver == 1 ? static_cast<const void *>(t.ei->ei_qor4u_tab2)
                           : static_cast<const void *>(t.ei->ei_qor4u_tab1),
                  nullptr);
        EXPECT_EQ(std::memcmp(tab, qor4u_bytes(ver, ents).data(), 3 * esz), 0);
        ASSERT_EQ(t.msgs.size(), 1u);
        EXPECT_EQ(t.msgs[0].first, KRO_MSG_DEBUG);
        EXPECT_EQ(t.msgs[0].second, "ECC Monitor: simm_cnt = 3, cei_qor4u_size = " +
                                        std::to_string(3 * esz) + "\n");
        kro_free_ecc_info(t.ei);
    }
}

TEST_F(Qor4uKvm, TotalIs32BitAndWraps) {
    // The true sum is 30000 * 3 * 32767 = 2949030000, which is above the largest int32_t. Wrapped,
    // it becomes 2949030000 - 4294967296 = -1345937296.
    std::vector<U> ents(30000, U{"D", 32767, 32767, 32767});
    qor4u_kernel(h->kernel, 1, ents);
    Take t = take();
    ASSERT_NE(t.ei, nullptr);
    EXPECT_EQ(t.ei->ei_total, static_cast<int32_t>(static_cast<uint32_t>(30000u * 3u * 32767u)));
    kro_free_ecc_info(t.ei);
}

TEST_F(Qor4uKvm, MissingCountSymbolFailsBeforeAnything) {
    qor4u_kernel(h->kernel, 2, {{"A", 1, 1, 1}});
    h->kernel.remove_symbol("mem_ce_simm_size");
    Take t = take();
    EXPECT_EQ(t.ei, nullptr);
    EXPECT_TRUE(t.msgs.empty());  // no message, no debug line
    // The simulated kernel has layout 2, yet the layout variable reads -1: the reader gave up at
    // the missing count symbol without settling on a layout.
    EXPECT_EQ(ce_qor4u_kvm_struct_ver, -1);
}

TEST_F(Qor4uKvm, MissingTableSymbolAfterAGoodCount) {
    qor4u_kernel(h->kernel, 2, {{"A", 1, 1, 1}});
    h->kernel.remove_symbol("mem_ce_simm");
    Take t = take();
    EXPECT_EQ(t.ei, nullptr);
    EXPECT_TRUE(t.errors().empty());
    // The debug line shows that the count had been read before the table symbol was found missing.
    // The layout is already known at that point too, hence the 2 expected below.
    EXPECT_EQ(t.debug().size(), 1u);
    EXPECT_EQ(ce_qor4u_kvm_struct_ver, 2);
}

TEST_F(Qor4uKvm, FailedReadsNameTheirSymbol) {
    // The cases follow the order of the reads: the count, the table's address, then the table. The
    // debug line is written once the count is good, so debug is false for failures of the count
    // and true for the later ones. A short read of the table is absent because it is no failure;
    // ShortTableReadLeavesTheRestUnused covers it.
    struct Case {
        uint64_t addr;
        long short_to;  // -1: the read fails
        const char *sym;
        bool debug;
    } cases[] = {{SIZE_ADDR, -1, "mem_ce_simm_size", false},
                 {SIZE_ADDR, 3, "mem_ce_simm_size", false},
                 {PTR_ADDR, -1, "mem_ce_simm", true},
                 {PTR_ADDR, 2, "mem_ce_simm", true},
                 {QOR4U_TAB_ADDR, -1, "mem_ce_simm", true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.sym + std::string(" ") + std::to_string(c.short_to));
        qor4u_kernel(h->kernel, 1, {{"A", 1, 1, 1}, {"B", 2, 2, 2}});
        if (c.short_to < 0) h->kernel.fail_read_at(c.addr, EIO);
        else h->kernel.short_read_at(c.addr, c.short_to);
        Take t = take();
        // The host is shared by all cases, so both faults are cleared after each read. A fault
        // left at SIZE_ADDR would stop the later cases at the count, and they would name the wrong
        // symbol.
        h->kernel.fail_read_at(c.addr, 0);
        h->kernel.short_read_at(c.addr, -1);
        EXPECT_EQ(t.ei, nullptr);
        ASSERT_EQ(t.errors().size(), 1u);
        EXPECT_EQ(t.errors()[0].second, symbol_text(c.sym));
        EXPECT_EQ(t.debug().size(), c.debug ? 1u : 0u);
        EXPECT_EQ(h->live_allocs(), 0);
    }
}

TEST_F(Qor4uKvm, ShortTableReadLeavesTheRestUnused) {
    qor4u_kernel(h->kernel, 1, {{"A", 1, 1, 1}, {"B", 2, 2, 2}, {"C", 4, 4, 4}});
    // The read delivers all 66 bytes of A and the first 30 of B. A adds 1 + 1 + 1 = 3, B has a
    // name but zero counters, and C keeps an empty name and so counts as unused. The entry count
    // still reports 3, as the kernel gave it.
    h->kernel.short_read_at(QOR4U_TAB_ADDR, 66 + 30);  // entry 1: its name only
    Take t = take();
    ASSERT_NE(t.ei, nullptr);
    EXPECT_EQ(t.ei->ei_nent, 3u);
    EXPECT_EQ(t.ei->ei_total, 3 + 0);  // B's counters were not read
    EXPECT_EQ(t.ei->ei_qor4u_tab1[2].ce_name[0], '\0');
    kro_free_ecc_info(t.ei);
}

TEST_F(Qor4uKvm, ZeroCountGivesAnEmptyTable) {
    qor4u_kernel(h->kernel, 1, {});
    Take t = take();
    ASSERT_NE(t.ei, nullptr);
    EXPECT_EQ(t.ei->ei_nent, 0u);
    EXPECT_EQ(t.ei->ei_total, 0);
    // The table pointer must be set even with zero entries, as it shows that a table was read. The
    // copy made next has to accept such a table as well, rather than take a size of zero for a
    // failure.
    EXPECT_NE(t.ei->ei_qor4u_tab1, nullptr);
    kro_ecc_info_t *d = kro_dup_ecc_info(t.ei);
    ASSERT_NE(d, nullptr);
    kro_free_ecc_info(d);
    kro_free_ecc_info(t.ei);
}

// A count that is no table size is refused before anything is allocated.
TEST_F(Qor4uKvm, NegativeOrHugeCountIsRefused) {
    // The last value is positive but would need 2147483647 * 68 bytes, about 146 GB, so a check of
    // the sign alone is not enough.
    for (int32_t count : {-1, INT32_MIN, 0x7FFFFFFF}) {
        SCOPED_TRACE(count);
        qor4u_kernel(h->kernel, 2, {{"A", 1, 1, 1}}, 0);
        h->kernel.poke_i32(SIZE_ADDR, count);
        // This counts allocations made, not those still held, so it also reveals a table that was
        // allocated and released again. It has to be taken after the kernel is set up and before
        // the read.
        long allocs = h->alloc_count();
        Take t = take();
        EXPECT_EQ(t.ei, nullptr);
        ASSERT_EQ(t.errors().size(), 1u);
        EXPECT_EQ(t.errors()[0].second, symbol_text("mem_ce_simm_size"));
        EXPECT_TRUE(t.debug().empty());
        EXPECT_EQ(h->alloc_count(), allocs + 1);  // the record only
    }
}

TEST_F(Qor4uKvm, NullRecordIsRefused) {
    qor4u_kernel(h->kernel, 1, {{"A", 1, 1, 1}});
    EXPECT_EQ(read_qor4u_kvm_ecc(nullptr), -1);
    EXPECT_EQ(read_qor4u_kstat_ecc(nullptr), -1);
    // Neither reader may touch the kernel before it has checked its argument. The calls are direct
    // because kro_get_ecc_info has no way to hand a reader a null record.
    EXPECT_EQ(h->kernel.kvm_nlist_calls() + h->kernel.kstat_open_calls(), 0);
}

// ---------------------------------------------------------------- kstat

class Kstat : public ::testing::Test {
protected:
    void SetUp() override {
        h->kernel.set_machine("qor4u");
        h->kernel.set_release("5.9");
    }
    void TearDown() override {
        EXPECT_EQ(h->kernel.kstat_open_handles(), 0);  // closed on every path
        EXPECT_EQ(h->live_allocs(), 0);
    }
    // Picks the lookups of the per-module kstats out of all lookups by their "mm:" prefix. Version
    // 2 takes names and counters from these kstats, version 1 from one raw block, so the list
    // shows which way the reader went and how many modules it asked for.
    std::vector<std::string> mm_lookups() {
        std::vector<std::string> v;
        for (auto &l : h->kernel.kstat_lookups())
            if (l.rfind("mm:", 0) == 0) v.push_back(l);
        return v;
    }
    vhost::SimHostScope h;
};

// The third entry has one counter that fills 32 bits and one that goes beyond them. The low halves
// add as -1 and 2, so the total is 1 + 2 + 3 + 10 - 1 + 2 = 17. The failure cases below arm faults
// on mm instances 0 to 2, so the list must keep at least three entries.
const std::vector<U> MODS = {{"CPU0/DIMM0", 1, 2, 3},
                             {"", 10, 0, 0},
                             {"CPU1/DIMM1", 0xFFFFFFFFll, 0x100000002ll, 0}};

TEST_F(Kstat, Version2TableAndTotal) {
    kstat_v2_kernel(h->kernel, MODS);
    Take t = take();
    ASSERT_NE(t.ei, nullptr);
    EXPECT_EQ(t.ei->ei_nent, 3u);
    // Low 32 bits of every counter, the unnamed entry included, wrapping.
    EXPECT_EQ(t.ei->ei_total, static_cast<int32_t>(1 + 2 + 3 + 10 + 0xFFFFFFFFu + 2u));
    EXPECT_EQ(kstat_name(t.ei, 0), "CPU0/DIMM0");
    EXPECT_EQ(kstat_name(t.ei, 1), "");
    // The table keeps the full 64-bit counter. Only the total is reduced to 32 bits.
    EXPECT_EQ(kstat_counter(t.ei, 2, 1), 0x100000002ull);
    // The spare entry after the capacity is zero.
    EXPECT_EQ(kstat_name(t.ei, 3), "");
    EXPECT_EQ(kstat_counter(t.ei, 3, 0), 0u);
    ASSERT_EQ(t.msgs.size(), 1u);
    EXPECT_EQ(t.msgs[0], (std::pair<int, std::string>{KRO_MSG_DEBUG, "KSTAT_CE_INFO_VER = 2"}));
    kro_free_ecc_info(t.ei);
}

TEST_F(Kstat, Version1RawRecords) {
    kstat_v1_kernel(h->kernel, MODS);
    Take t = take();
    ASSERT_NE(t.ei, nullptr);
    EXPECT_EQ(t.ei->ei_total, static_cast<int32_t>(1 + 2 + 3 + 10 + 0xFFFFFFFFu + 2u));
    EXPECT_EQ(kstat_name(t.ei, 2), "CPU1/DIMM1");
    EXPECT_EQ(kstat_counter(t.ei, 2, 0), 0xFFFFFFFFull);
    // The entries came from the raw block, without a lookup of any per-module kstat. Names,
    // counters and total still match those of version 2.
    EXPECT_TRUE(mm_lookups().empty());
    EXPECT_EQ(t.msgs.size(), 1u);
    EXPECT_EQ(t.msgs[0].second, "KSTAT_CE_INFO_VER = 1");
    kro_free_ecc_info(t.ei);
}

TEST_F(Kstat, NoEntriesToRead) {
    // Version 2 looks nothing up; version 1 still needs "ecc-mm-info".
    ecc_info_kstat(h->kernel, 2, 4, 0);
    Take t = take();
    ASSERT_NE(t.ei, nullptr);
    EXPECT_EQ(t.ei->ei_total, 0);
    EXPECT_EQ(t.ei->ei_nent, 4u);
    // Five entries are checked for a capacity of four: the table has a spare entry at its end, and
    // it must be zero like the others.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(kstat_counter(t.ei, i, 0), 0u);
    EXPECT_TRUE(mm_lookups().empty());
    kro_free_ecc_info(t.ei);

    // This time the version is 1 and no "ecc-mm-info" is added. The lookup is made, and fails,
    // even though the entry count is 0.
    ecc_info_kstat(h->kernel, 1, 4, 0);
    t = take();
    EXPECT_EQ(t.ei, nullptr);
    ASSERT_EQ(t.errors().size(), 1u);
    EXPECT_EQ(t.errors()[0].second,
              text_b("kstat_lookup() for ecc-mm-info", "No such file or directory"));
}

TEST_F(Kstat, Version3IsRefused) {
    ecc_info_kstat(h->kernel, 3, 2, 2);
    Take t = take();
    EXPECT_EQ(t.ei, nullptr);
    ASSERT_EQ(t.errors().size(), 1u);
    EXPECT_EQ(t.errors()[0], (std::pair<int, std::string>{KRO_MSG_ERROR, VERSION_TEXT}));
    // The version is logged before it is judged, so the debug line appears even when the version
    // is refused.
    EXPECT_EQ(t.debug().size(), 1u);
}

TEST_F(Kstat, FailingFinalCloseKeepsTheTable) {
    kstat_v2_kernel(h->kernel, MODS);
    // By the time of the final close the table is complete, so the failure is reported but the
    // snapshot is still returned. TearDown also expects no open handle in this case.
    h->kernel.fail_kstat_close(EIO);
    Take t = take();
    ASSERT_NE(t.ei, nullptr);
    EXPECT_NE(t.ei->ei_kstat_tab, nullptr);
    ASSERT_EQ(t.errors().size(), 1u);
    EXPECT_EQ(t.errors()[0].second, text_b("kstat_close()", "Input/output error"));
    kro_free_ecc_info(t.ei);
}

// Every failing call, its message and its text (A or B).
TEST(KstatFailure, EveryFailureIsReportedAndCleansUp) {
    // The arm member is a plain function pointer, so the lambdas below can't capture anything. The
    // version picks the kernel the fault is planted in. A data block that is read without an error
    // but is too small is reported as a failed read with "Invalid argument".
    struct Case {
        const char *label;
        void (*arm)(vhost::SimKernel &);
        int ver;
        std::string text;
    } cases[] = {
        {"open", [](vhost::SimKernel &k) { k.fail_kstat_open(EAGAIN); }, 2,
         text_a("kstat_open()", "Resource temporarily unavailable")},
        {"lookup ecc-info", [](vhost::SimKernel &k) { k.remove_kstat("unix", 0, "ecc-info"); }, 2,
         text_a("kstat_lookup() for ecc-info", "No such file or directory")},
        {"read ecc-info", [](vhost::SimKernel &k) { k.fail_kstat_read("unix", 0, "ecc-info", EIO); },
         2, text_b("kstat_read() for ecc-info", "Input/output error")},
        {"short ecc-info", [](vhost::SimKernel &k) { k.set_data_size("unix", 0, "ecc-info", 131); },
         2, text_b("kstat_read() for ecc-info", "Invalid argument")},
        {"lookup ecc-mm-info",
         [](vhost::SimKernel &k) { k.remove_kstat("unix", 0, "ecc-mm-info"); }, 1,
         text_b("kstat_lookup() for ecc-mm-info", "No such file or directory")},
        {"read ecc-mm-info",
         [](vhost::SimKernel &k) { k.fail_kstat_read("unix", 0, "ecc-mm-info", EIO); }, 1,
         text_b("kstat_read() for ecc-mm-info", "Input/output error")},
        {"lookup mm", [](vhost::SimKernel &k) { k.remove_kstat("mm", 1, "ecc-info"); }, 2,
         text_b("kstat_lookup() for mm:(instance):ecc-info", "No such file or directory")},
        {"read mm", [](vhost::SimKernel &k) { k.fail_kstat_read("mm", 2, "ecc-info", ENXIO); }, 2,
         text_b("kstat_read() for mm:(inst):ecc-info", "No such device or address")},
        {"short mm", [](vhost::SimKernel &k) { k.set_data_size("mm", 0, "ecc-info", 183); }, 2,
         text_b("kstat_read() for mm:(inst):ecc-info", "Invalid argument")},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A new host for each case means that faults and removed kstats need no undoing. It also
        // lets the two counts at the end of the loop be compared with zero.
        vhost::SimHostScope s;
        s->kernel.set_machine("qor4u");
        s->kernel.set_release("5.9");
        if (c.ver == 1) kstat_v1_kernel(s->kernel, MODS);
        else kstat_v2_kernel(s->kernel, MODS);
        // The fault is armed after the kernel is filled, because several of them remove or shrink
        // a kstat that must exist first.
        c.arm(s->kernel);
        Take t = take();
        EXPECT_EQ(t.ei, nullptr);
        ASSERT_EQ(t.errors().size(), 1u);
        EXPECT_EQ(t.errors()[0].first, KRO_MSG_ERROR);
        EXPECT_EQ(t.errors()[0].second, c.text);
        EXPECT_EQ(s->kernel.kstat_open_handles(), 0);
        EXPECT_EQ(s->live_allocs(), 0);
    }
}

// The entry count is trusted only within the table and the data block.
TEST_F(Kstat, EntryCountBeyondTheTableStopsAtTheTable) {
    std::vector<U> mods = {{"A", 1, 0, 0}, {"B", 2, 0, 0}, {"C", 4, 0, 0}, {"D", 8, 0, 0}};
    ecc_info_kstat(h->kernel, 2, 2, 100);  // capacity 2: a table of 3 entries
    mm_kstats(h->kernel, mods);
    Take t = take();
    ASSERT_NE(t.ei, nullptr);
    EXPECT_EQ(t.ei->ei_nent, 2u);
    // A, B and C fill the table, which holds the capacity of 2 plus the spare entry. D's 8 is
    // missing from the total and D is never looked up, although the kernel announced 100 entries.
    EXPECT_EQ(t.ei->ei_total, 1 + 2 + 4);
    EXPECT_EQ(kstat_name(t.ei, 2), "C");
    EXPECT_EQ(mm_lookups().size(), 3u);
    kro_free_ecc_info(t.ei);
}

TEST_F(Kstat, EntryCountBeyondTheRawDataStopsAtTheData) {
    // Both the capacity and the entry count allow ten records here, so the length of the raw block
    // is the limit that stops the reader after two.
    ecc_info_kstat(h->kernel, 1, 10, 10);
    h->kernel.add_kstat("unix", 0, "ecc-mm-info");
    auto raw = kstat_records({{"A", 1, 0, 0}, {"B", 2, 0, 0}});
    raw.resize(raw.size() + 50, 0x7F);  // a partial third record is not read
    h->kernel.set_raw("unix", 0, "ecc-mm-info", raw);
    Take t = take();
    ASSERT_NE(t.ei, nullptr);
    EXPECT_EQ(t.ei->ei_total, 3);
    // If the partial record had been copied, this name would begin with the 0x7F filler.
    EXPECT_EQ(kstat_name(t.ei, 2), "");
    kro_free_ecc_info(t.ei);
}

TEST_F(Kstat, LongNamesAreCutTo59) {
    std::string longname(80, 'n');
    for (int ver : {1, 2}) {
        SCOPED_TRACE(ver);
        // The 80-character name has to be cut, while the 59-character one is the longest that fits
        // whole beside its terminator in 60 bytes.
        std::vector<U> mods = {{longname, 1, 0, 0}, {std::string(59, 'x'), 1, 0, 0}};
        if (ver == 1) kstat_v1_kernel(h->kernel, mods);  // a 60-byte field without a NUL
        else kstat_v2_kernel(h->kernel, mods);
        Take t = take();
        ASSERT_NE(t.ei, nullptr);
        EXPECT_EQ(kstat_name(t.ei, 0), std::string(59, 'n'));
        EXPECT_EQ(kstat_name(t.ei, 1), std::string(59, 'x'));
        EXPECT_EQ(kstat_counter(t.ei, 0, 0), 1u);  // the counters right after the name
        kro_free_ecc_info(t.ei);
    }
}

TEST_F(Kstat, NullNameAddressGivesAnEmptyName) {
    kstat_v2_kernel(h->kernel, {{"A", 1, 2, 3}});
    h->kernel.set_named_null_string("mm", 0, "ecc-info", 0);
    Take t = take();
    ASSERT_NE(t.ei, nullptr);
    EXPECT_EQ(kstat_name(t.ei, 0), "");
    // The entry is kept and its counters still add 1 + 2 + 3, because the kstat reader also totals
    // entries without a name.
    EXPECT_EQ(t.ei->ei_total, 6);
    kro_free_ecc_info(t.ei);
}

// -------------------------------------------------- allocation failures

struct AllocCase {
    const char *label;
    void (*setup)(vhost::SimKernel &);
    int allocations;  // the record and the reader's table
};

class ReaderAlloc : public ::testing::TestWithParam<AllocCase> {};

TEST_P(ReaderAlloc, EveryAllocationFailureIsReportedAndLeaksNothing) {
    vhost::SimHostScope h;
    GetParam().setup(h->kernel);
    int failures = 0;
    // Fails the first allocation, then the second, and so on, until a read gets through. With two
    // allocations, n = 1 hits the record, n = 2 the table, and n = 3 succeeds and ends the loop.
    // The number of failed rounds is thus the number of allocations a read makes.
    for (long n = 1;; ++n) {
        h->fail_alloc_at(n);
        Take t = take();
        // Disarmed at once, as the unspent failure of the last round would otherwise remain on the
        // host.
        h->fail_alloc_at(0);
        if (t.ei != nullptr) {
            EXPECT_TRUE(t.errors().empty());
            kro_free_ecc_info(t.ei);
            break;
        }
        ++failures;
        ASSERT_EQ(t.errors().size(), 1u) << "allocation " << n;
        EXPECT_EQ(t.errors()[0].first, KRO_MSG_ERROR);
        EXPECT_EQ(t.errors()[0].second, TEXT_B_MALLOC);
        EXPECT_EQ(h->live_allocs(), 0);
        EXPECT_EQ(h->kernel.kstat_open_handles(), 0);
        // Ends the test if the read never succeeds; the loop has no other bound.
        ASSERT_LT(n, 10);
    }
    EXPECT_EQ(failures, GetParam().allocations);
    EXPECT_EQ(h->live_allocs(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderAlloc,
    ::testing::Values(
        AllocCase{"qor4m",
                  [](vhost::SimKernel &k) {
                      // No release is set because the qor4m class alone selects its reader,
                      // whatever the release.
                      k.set_machine("qor4m");
                      qor4m_kernel(k, {{"A", 1}});
                  },
                  2},
        AllocCase{"qor4u_kvm",
                  [](vhost::SimKernel &k) {
                      k.set_machine("qor4u");
                      k.set_release("5.8");
                      qor4u_kernel(k, 2, {{"A", 1, 1, 1}});
                  },
                  2},
        AllocCase{"kstat_v1",
                  [](vhost::SimKernel &k) {
                      k.set_machine("qor4u");
                      k.set_release("5.9");
                      kstat_v1_kernel(k, MODS);
                  },
                  2},
        AllocCase{"kstat_v2",
                  [](vhost::SimKernel &k) {
                      k.set_machine("qor4u");
                      k.set_release("5.9");
                      kstat_v2_kernel(k, MODS);
                  },
                  2}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
