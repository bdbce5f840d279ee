// The snapshot record: which machines are served, which source fills a
// snapshot, copies and releases, and allocation failures.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "ecc_kernels.h"
#include "eccinfo_int.h"
#include "krotest.h"
#include "sim_host.h"
#include "viradode.h"
#include "viradode_nvpair.h"

using namespace ecctest;

namespace {

// The tests make this path present or absent on the simulated host, and that is how a row turns
// the fault manager on or off.
const char *FMD = "/usr/lib/fm/fmd/fmd";

// What a row expects. The last three all end in a null snapshot but for different reasons: Fma
// means the fault manager was asked and gave nothing, None that the release has no reader,
// Unserved that the machine class itself is refused.
enum class Src { Qor4m, Qor4uKvm, Kstat, Fma, None, Unserved };

// The last two fields are compared with a fresh record, so for Unserved rows, which get no record,
// their values are not used. A release 5.N gives the number N and one outside 5 gives -1.
struct Row {
    const char *machine;
    const char *release;
    bool fma;
    Src src;
    int is_qor4u;
    int os_num;
};

// gtest finds this operator through the type's namespace and uses it to print the parameter of a
// failed test. Without it, the row would be printed as raw bytes.
std::ostream &operator<<(std::ostream &o, const Row &r) {
    return o << '"' << r.machine << "\" \"" << r.release << '"' << (r.fma ? " fm" : "");
}

// The qor4m table and the kstats are offered at once; the table attached
// tells which reader ran.  "mem_ce_simm" names either the qor4m table or the
// qor4u table's address, so the qor4u kvm rows set up their own kernel.
void all_sources(vhost::SimKernel &k) {
    qor4m_kernel(k, {{"M0", 3}});
    kstat_v2_kernel(k, {{"K0", 1, 2, 3}});
}

class Selection : public ::testing::TestWithParam<Row> {};

TEST_P(Selection, MachineClassReleaseAndFaultManagerChooseTheSource) {
    const Row &r = GetParam();
    vhost::SimHostScope h;
    h->kernel.set_machine(r.machine);
    h->kernel.set_release(r.release);
    h->set_path_present(FMD, r.fma);
    all_sources(h->kernel);
    // This has to come after all_sources, because it takes over the symbol "mem_ce_simm" that the
    // qor4m table was using.
    if (r.src == Src::Qor4uKvm) qor4u_kernel(h->kernel, 1, {{"U0", 1, 1, 1}});

    krotest_capture_start();
    // An empty record and a full snapshot are requested under one capture. A refused machine must
    // therefore produce its message twice, while a served one must add nothing beyond debug
    // messages from its reader.
    kro_ecc_info_t *fresh = kro_alloc_ecc_info();
    kro_ecc_info_t *ei = kro_get_ecc_info();
    auto msgs = captured();
    krotest_capture_stop();

    if (r.src == Src::Unserved) {
        EXPECT_EQ(fresh, nullptr);
        EXPECT_EQ(ei, nullptr);
        std::string text = std::string(" Ecc error monitor support not available for ") +
                           r.machine + " \n";
        ASSERT_EQ(msgs.size(), 2u);  // once per call
        for (auto &[level, t] : msgs) {
            EXPECT_EQ(level, KRO_MSG_INFO);
            EXPECT_EQ(t, text);
        }
        // The class is checked before any source is opened, even though the kernel offers both
        // kinds of table.
        EXPECT_EQ(h->kernel.kvm_open_calls() + h->kernel.kstat_open_calls(), 0);
        return;
    }

    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->ei_is_qor4u, r.is_qor4u);
    EXPECT_EQ(fresh->ei_os_num, r.os_num);
    EXPECT_EQ(fresh->ei_version, 2);
    EXPECT_EQ(fresh->ei_nent, 0u);
    EXPECT_EQ(fresh->ei_total, 0);
    EXPECT_EQ(fresh->ei_qor4m_tab, nullptr);
    EXPECT_EQ(fresh->ei_qor4u_tab1, nullptr);
    EXPECT_EQ(fresh->ei_qor4u_tab2, nullptr);
    EXPECT_EQ(fresh->ei_kstat_tab, nullptr);
    EXPECT_EQ(fresh->ei_fma_events, nullptr);
    kro_free_ecc_info(fresh);

    switch (r.src) {
    case Src::Qor4m:
        ASSERT_NE(ei, nullptr);
        EXPECT_NE(ei->ei_qor4m_tab, nullptr);
        // The kvm tables give 3 and the kstats 1 + 2 + 3 = 6. The qor4m and qor4u totals are
        // equal, so it is the table pointer that tells these two readers apart.
        EXPECT_EQ(ei->ei_total, 3);
        EXPECT_EQ(h->kernel.kstat_open_calls(), 0);
        break;
    case Src::Qor4uKvm:
        ASSERT_NE(ei, nullptr);
        EXPECT_NE(ei->ei_qor4u_tab1, nullptr);
        EXPECT_EQ(ei->ei_total, 3);
        EXPECT_EQ(h->kernel.kstat_open_calls(), 0);
        break;
    case Src::Kstat:
        ASSERT_NE(ei, nullptr);
        EXPECT_NE(ei->ei_kstat_tab, nullptr);
        EXPECT_EQ(ei->ei_total, 6);
        EXPECT_EQ(h->kernel.kvm_open_calls(), 0);
        break;
    case Src::Fma:
        // The fault manager's reader is the only one asked.
        EXPECT_EQ(ei, nullptr);
        EXPECT_EQ(h->kernel.kvm_open_calls(), 0);
        EXPECT_EQ(h->kernel.kvm_nlist_calls(), 0);
        EXPECT_EQ(h->kernel.kstat_open_calls(), 0);
        break;
    case Src::None:
        EXPECT_EQ(ei, nullptr);
        // A qor4u machine on 5.10 without the fault manager has no source. That is no error, so
        // nothing may be reported.
        EXPECT_TRUE(msgs.empty());
        EXPECT_EQ(h->kernel.kvm_open_calls() + h->kernel.kstat_open_calls(), 0);
        break;
    case Src::Unserved:
        break;
    }
    if (r.src != Src::None && r.src != Src::Fma) {
        // A successful read may log debug lines, but any message of another level fails the row
        // and is printed with it.
        for (auto &[level, t] : msgs) EXPECT_EQ(level, KRO_MSG_DEBUG) << t;
    }
    // The pointer is null for the Fma and None rows, which the release function accepts.
    kro_free_ecc_info(ei);
    EXPECT_EQ(h->live_allocs(), 0);
}

// On qor4u, releases 9 and 10 are the special ones: 5.9 goes to the kstats and 5.10 has no reader
// without the fault manager, while 6.0 (-1) and 5.x (0) fall to kvm. Unserved rows such as "qor4u
// " and "Qor4u" show that the class must match exactly, including case and length.
INSTANTIATE_TEST_SUITE_P(
    Classes, Selection,
    ::testing::Values(
        Row{"qor4m", "5.8", false, Src::Qor4m, 0, 8},
        Row{"qor4v", "5.10", false, Src::Qor4m, 0, 10},
        Row{"qor4m", "5.9", true, Src::Qor4m, 0, 9},  // fault manager is asked on qor4u only
        Row{"QORW,Qor-Kite-Qd", "5.9", false, Src::Qor4m, 0, 9},
        Row{"QORW,Qor-Kite-Qc", "5.8", false, Src::Qor4m, 0, 8},
        Row{"QORW,Qor-Kite-Qa", "6.0", false, Src::Qor4m, 0, -1},
        Row{"QORW,Qor-Kite-Qb", "5.7", false, Src::Qor4m, 0, 7},
        Row{"qor4u", "5.8", false, Src::Qor4uKvm, 1, 8},
        Row{"qor4u", "5.5.1", false, Src::Qor4uKvm, 1, 5},
        Row{"qor4u", "6.0", false, Src::Qor4uKvm, 1, -1},
        Row{"qor4u", "5.x", false, Src::Qor4uKvm, 1, 0},
        Row{"qor4u", "5.9", false, Src::Kstat, 1, 9},
        Row{"qor4u", "5.10", false, Src::None, 1, 10},
        Row{"qor4u", "5.8", true, Src::Fma, 1, 8},
        Row{"qor4u", "5.9", true, Src::Fma, 1, 9},
        Row{"qor4u", "5.10", true, Src::Fma, 1, 10},
        Row{"qor4u", "6.0", true, Src::Fma, 1, -1},
        Row{"qor4ux", "5.8", false, Src::Unserved, 0, 0},
        Row{"qor4u ", "5.9", false, Src::Unserved, 0, 0},
        Row{"Qor4u", "5.9", false, Src::Unserved, 0, 0},
        Row{"QORW,Qor-Kite-Qa2", "5.9", false, Src::Unserved, 0, 0},
        Row{"QORW", "5.9", false, Src::Unserved, 0, 0},
        Row{"", "5.9", false, Src::Unserved, 0, 0},
        Row{"x86_64", "6.1.0", false, Src::Unserved, 0, 0}),
    [](const ::testing::TestParamInfo<Row> &info) {
        // gtest accepts letters, digits and underscores in a test name, so other characters are
        // replaced. The index in front keeps names distinct even if two rows become alike that
        // way. The third row becomes 2_qor4m_5_9_fm.
        std::string n = std::to_string(info.index) + "_" + info.param.machine + "_" +
                        info.param.release + (info.param.fma ? "_fm" : "");
        for (char &c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// ------------------------------------------------------------- caches

TEST(MachineClass, FilledOnceThenKept) {
    vhost::SimHostScope h;
    h->kernel.set_machine("qor4m");
    // This first call makes the library ask for the machine class and keep the answer.
    kro_free_ecc_info(kro_alloc_ecc_info());
    h->kernel.set_machine("x86_64");
    kro_ecc_info_t *ei = kro_alloc_ecc_info();
    ASSERT_NE(ei, nullptr);  // still the class first seen
    EXPECT_EQ(ei->ei_is_qor4u, 0);
    // One query serves both calls, which is why the change to an unserved class had no effect.
    EXPECT_EQ(h->kernel.sys_info_calls(vhost::SI_MACHINE), 1);
    kro_free_ecc_info(ei);
}

TEST(MachineClass, EmptyAnswerIsAskedAgain) {
    vhost::SimHostScope h;
    h->kernel.set_machine("");
    krotest_capture_start();
    EXPECT_EQ(kro_alloc_ecc_info(), nullptr);
    EXPECT_EQ(kro_alloc_ecc_info(), nullptr);
    auto msgs = captured();
    krotest_capture_stop();
    ASSERT_EQ(msgs.size(), 2u);
    // The empty class leaves the blanks on either side of it next to each other, hence two before
    // the line break.
    EXPECT_EQ(msgs[0].second, " Ecc error monitor support not available for  \n");
    // An empty answer is not kept, so each call asks again. This is what lets the change to qor4u
    // below take effect within the same host.
    EXPECT_EQ(h->kernel.sys_info_calls(vhost::SI_MACHINE), 2);
    h->kernel.set_machine("qor4u");
    kro_ecc_info_t *ei = kro_alloc_ecc_info();
    ASSERT_NE(ei, nullptr);
    EXPECT_EQ(ei->ei_is_qor4u, 1);
    kro_free_ecc_info(ei);
}

TEST(MachineClass, LongClassIsCutNotOverrun) {
    vhost::SimHostScope h;
    std::string cls(400, 'q');
    h->kernel.set_machine(cls);
    krotest_capture_start();
    EXPECT_EQ(kro_alloc_ecc_info(), nullptr);
    auto msgs = captured();
    krotest_capture_stop();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].second,
              " Ecc error monitor support not available for " + cls.substr(0, 256) + " \n");
}

TEST(OsNum, CachedOnlyForFiveDotReleases) {
    vhost::SimHostScope h;
    h->kernel.set_release("6.0");
    EXPECT_EQ(get_os_num(), -1);
    EXPECT_EQ(get_os_num(), -1);
    // A -1 is not kept, so both calls went to the system. The query for 5.9 is the third and last
    // one, and the answer 9 then hides the change to 5.10.
    EXPECT_EQ(h->kernel.sys_info_calls(vhost::SI_RELEASE), 2);  // asked again
    h->kernel.set_release("5.9");
    EXPECT_EQ(get_os_num(), 9);
    h->kernel.set_release("5.10");
    EXPECT_EQ(get_os_num(), 9);  // kept
    EXPECT_EQ(h->kernel.sys_info_calls(vhost::SI_RELEASE), 3);
}

TEST(OsNum, FailedQueryAndOddReleases) {
    vhost::SimHostScope h;
    h->kernel.set_release("");  // the query fails
    EXPECT_EQ(get_os_num(), -1);
    // Twenty digits exceed a 64-bit integer. The test asks for a positive result, not for a
    // particular value. It also needs the failed query before it not to have been kept.
    h->kernel.set_release("5.99999999999999999999");
    EXPECT_GT(get_os_num(), 0);  // clamped, never undefined
}

TEST(Free, NullDoesNothing) {
    vhost::SimHostScope h;
    kro_free_ecc_info(nullptr);
    EXPECT_EQ(h->live_allocs(), 0);
}

TEST(Alloc, OutOfMemoryIsReported) {
    vhost::SimHostScope h;
    h->kernel.set_machine("qor4m");
    h->fail_alloc_at(1);
    krotest_capture_start();
    EXPECT_EQ(kro_alloc_ecc_info(), nullptr);
    auto msgs = captured();
    krotest_capture_stop();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].first, KRO_MSG_ERROR);
    EXPECT_EQ(msgs[0].second, TEXT_B_MALLOC);
    EXPECT_EQ(h->live_allocs(), 0);
    // This null has another cause than the one above: the record can be allocated now, but the
    // kernel has no table to read. The record must be released again, as the next check shows.
    EXPECT_EQ(kro_get_ecc_info(), nullptr);  // no more failure armed, no kernel table
    EXPECT_EQ(h->live_allocs(), 0);
}

TEST(Get, OutOfMemoryAtTheRecordConsultsNoSource) {
    vhost::SimHostScope h;
    h->kernel.set_machine("qor4m");
    qor4m_kernel(h->kernel, {{"M0", 1}});
    h->fail_alloc_at(1);
    krotest_capture_start();
    EXPECT_EQ(kro_get_ecc_info(), nullptr);
    auto msgs = captured();
    krotest_capture_stop();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].second, TEXT_B_MALLOC);
    // The record is allocated before the reader is chosen and run, so a failure there leaves the
    // kernel unopened although it holds a good table.
    EXPECT_EQ(h->kernel.kvm_open_calls(), 0);
}

// --------------------------------------------------------------- copies

// Bytes of every table and the fields of a snapshot, to see that it is
// left untouched.
std::vector<uint8_t> image(const kro_ecc_info_t *ei, size_t tab_bytes) {
    // The raw bytes of the record include its table pointers. Images of the same record can be
    // compared whole, but a copy's image differs from its source's in this first part.
    std::vector<uint8_t> v(sizeof *ei);
    std::memcpy(v.data(), ei, sizeof *ei);
    // A record holds at most one of these tables, so the first pointer that is set is the one to
    // take. The caller's tab_bytes has to fit that table, or the copy below would read past its
    // end. Event arrays are not covered.
    const void *t = ei->ei_qor4m_tab ? static_cast<const void *>(ei->ei_qor4m_tab)
                    : ei->ei_qor4u_tab1 ? static_cast<const void *>(ei->ei_qor4u_tab1)
                    : ei->ei_qor4u_tab2 ? static_cast<const void *>(ei->ei_qor4u_tab2)
                                        : static_cast<const void *>(ei->ei_kstat_tab);
    if (t != nullptr) {
        v.resize(sizeof *ei + tab_bytes);
        std::memcpy(v.data() + sizeof *ei, t, tab_bytes);
    }
    return v;
}

struct Kind {
    const char *label;
    const char *machine;
    const char *release;
    // Zero for the kinds that are not read through kvm with a qor4u layout; take() does not look
    // at it for them.
    int ver;  // qor4u kvm layout
};

class DupKind : public ::testing::TestWithParam<Kind> {};

// Sets up the kernel that belongs to the kind, reports the size of the table to expect and returns
// a snapshot the caller must release. The sizes are 4096 bytes for qor4m, 3 * 84 = 252 for the
// kstats without their spare entry, and 198 or 204 for the two kvm layouts.
kro_ecc_info_t *take(vhost::SimHost &h, const Kind &k, size_t *tab_bytes) {
    h.kernel.set_machine(k.machine);
    h.kernel.set_release(k.release);
    std::vector<U> ents = {{"DIMM0", 1, 2, 3}, {"", 9, 9, 9}, {"DIMM2", -4, 5, 6}};
    if (std::string(k.machine) == "qor4m") {
        qor4m_kernel(h.kernel, {{"M0", 3}, {"", 5}, {"M2", 7}});
        *tab_bytes = 4096;
    } else if (std::string(k.release) == "5.9") {
        kstat_v2_kernel(h.kernel, ents);
        *tab_bytes = 3 * 84;
    } else {
        qor4u_kernel(h.kernel, k.ver, ents);
        *tab_bytes = 3 * (k.ver == 1 ? 66 : 68);
    }
    return kro_get_ecc_info();
}

TEST_P(DupKind, CopyIsIndependentAndEqual) {
    vhost::SimHostScope h;
    size_t bytes = 0;
    kro_ecc_info_t *src = take(*h, GetParam(), &bytes);
    ASSERT_NE(src, nullptr);
    auto before = image(src, bytes);
    kro_ecc_info_t *copy = kro_dup_ecc_info(src);
    ASSERT_NE(copy, nullptr);
    // Comparing the whole record, pointers included, shows that copying neither changed the source
    // nor moved its table.
    EXPECT_EQ(image(src, bytes), before);
    // Same fields and table bytes, other memory.
    auto img = image(copy, bytes);
    // The record part is skipped because the table pointers in it must differ. Fields that must
    // agree are compared one by one below.
    EXPECT_EQ(std::vector<uint8_t>(img.begin() + sizeof *src, img.end()),
              std::vector<uint8_t>(before.begin() + sizeof *src, before.end()));
    EXPECT_EQ(copy->ei_total, src->ei_total);
    EXPECT_EQ(copy->ei_nent, src->ei_nent);
    EXPECT_EQ(copy->ei_version, 2);
    EXPECT_EQ(copy->ei_is_qor4u, src->ei_is_qor4u);
    EXPECT_EQ(copy->ei_os_num, src->ei_os_num);
    // Two groups of checks work together here: a table in the copy must not be the source's own,
    // and each pointer must be null in the copy exactly when it is null in the source.
    EXPECT_TRUE(copy->ei_qor4m_tab == nullptr || copy->ei_qor4m_tab != src->ei_qor4m_tab);
    EXPECT_TRUE(copy->ei_qor4u_tab1 == nullptr || copy->ei_qor4u_tab1 != src->ei_qor4u_tab1);
    EXPECT_TRUE(copy->ei_qor4u_tab2 == nullptr || copy->ei_qor4u_tab2 != src->ei_qor4u_tab2);
    EXPECT_TRUE(copy->ei_kstat_tab == nullptr || copy->ei_kstat_tab != src->ei_kstat_tab);
    EXPECT_EQ(copy->ei_qor4m_tab == nullptr, src->ei_qor4m_tab == nullptr);
    EXPECT_EQ(copy->ei_qor4u_tab1 == nullptr, src->ei_qor4u_tab1 == nullptr);
    EXPECT_EQ(copy->ei_qor4u_tab2 == nullptr, src->ei_qor4u_tab2 == nullptr);
    EXPECT_EQ(copy->ei_kstat_tab == nullptr, src->ei_kstat_tab == nullptr);
    // The source goes first on purpose. If the copy shared its table, the comparison that follows
    // would read released memory and the copy's release would free the table a second time.
    kro_free_ecc_info(src);
    EXPECT_EQ(image(copy, bytes), img);  // the copy outlives its source
    kro_free_ecc_info(copy);
    EXPECT_EQ(h->live_allocs(), 0);
}

TEST_P(DupKind, EveryAllocationFailureIsReportedAndLeaksNothing) {
    vhost::SimHostScope h;
    size_t bytes = 0;
    kro_ecc_info_t *src = take(*h, GetParam(), &bytes);
    ASSERT_NE(src, nullptr);
    auto before = image(src, bytes);
    // The source is still held during the loop, so leaks are measured against this number instead
    // of zero.
    long live = h->live_allocs();
    int failures = 0;
    for (long n = 1;; ++n) {
        h->fail_alloc_at(n);
        krotest_capture_start();
        kro_ecc_info_t *copy = kro_dup_ecc_info(src);
        auto msgs = captured();
        krotest_capture_stop();
        h->fail_alloc_at(0);
        if (copy != nullptr) {
            EXPECT_TRUE(msgs.empty());
            kro_free_ecc_info(copy);
            break;
        }
        ++failures;
        ASSERT_EQ(msgs.size(), 1u) << "allocation " << n;
        EXPECT_EQ(msgs[0].first, KRO_MSG_ERROR);
        EXPECT_EQ(msgs[0].second, TEXT_B_MALLOC);
        EXPECT_EQ(h->live_allocs(), live) << "allocation " << n;
        // A copy that fails halfway must leave its source usable, since the next round copies it
        // again.
        EXPECT_EQ(image(src, bytes), before);
        ASSERT_LT(n, 10);
    }
    EXPECT_EQ(failures, 2);  // the record and its table
    kro_free_ecc_info(src);
    EXPECT_EQ(h->live_allocs(), 0);
}

INSTANTIATE_TEST_SUITE_P(Snapshots, DupKind,
                         ::testing::Values(Kind{"qor4m", "qor4m", "5.8", 0},
                                           Kind{"qor4u_v1", "qor4u", "5.8", 1},
                                           Kind{"qor4u_v2", "qor4u", "5.7", 2},
                                           Kind{"kstat", "qor4u", "5.9", 0}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(Dup, NullGivesNull) {
    vhost::SimHostScope h;
    EXPECT_EQ(kro_dup_ecc_info(nullptr), nullptr);
    EXPECT_EQ(h->live_allocs(), 0);
}

TEST(Dup, FreshRecords) {
    // The copied field tells whether a record without any table can be duplicated. On qor4u with
    // 5.9 or 5.10 the result is null, in the other cases a record with null tables. Neither
    // outcome may produce a message.
    struct Case {
        const char *machine, *release;
        bool copied;
    } cases[] = {{"qor4m", "5.10", true}, {"qor4u", "5.8", true}, {"qor4u", "6.0", true},
                 {"qor4u", "5.9", false}, {"qor4u", "5.10", false}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + c.release);
        // The block runs in a child process, so a crash on the missing table fails one case and
        // not the whole program. All conditions are folded into the exit status. std::exit does
        // not destroy local objects, so both records are released and the allocation count is
        // checked by hand before it.
        EXPECT_EXIT(
            {
                vhost::SimHostScope h;
                h->kernel.set_machine(c.machine);
                h->kernel.set_release(c.release);
                kro_ecc_info_t *ei = kro_alloc_ecc_info();
                krotest_capture_start();
                kro_ecc_info_t *d = kro_dup_ecc_info(ei);
                bool quiet = krotest_captured_count() == 0;
                bool ok = (d != nullptr) == c.copied && quiet &&
                          (d == nullptr || (d->ei_qor4m_tab == nullptr && d->ei_qor4u_tab1 == nullptr &&
                                            d->ei_qor4u_tab2 == nullptr && d->ei_kstat_tab == nullptr &&
                                            d->ei_os_num == ei->ei_os_num));
                kro_free_ecc_info(d);
                kro_free_ecc_info(ei);
                std::exit(ok && h->live_allocs() == 0 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A qor4u table keeps its own entry size in a copy even after a later read
// found the other layout.
TEST(Dup, QorUTableSizeFollowsTheTableHeld) {
    vhost::SimHostScope h;
    h->kernel.set_machine("qor4u");
    h->kernel.set_release("5.8");
    std::vector<U> ents = {{"A", 1, 1, 1}, {"B", 2, 2, 2}};
    qor4u_kernel(h->kernel, 1, ents);
    kro_ecc_info_t *v1 = kro_get_ecc_info();
    ASSERT_NE(v1, nullptr);
    ASSERT_NE(v1->ei_qor4u_tab1, nullptr);
    qor4u_kernel(h->kernel, 2, ents);
    kro_ecc_info_t *v2 = kro_get_ecc_info();
    ASSERT_NE(v2, nullptr);
    ASSERT_NE(v2->ei_qor4u_tab2, nullptr);
    // The layout variable now describes the second snapshot, while v1 still holds a table of the
    // first layout. A copy sized by this variable would take 2 * 68 = 136 bytes from a 132-byte
    // table, so the size must follow the pointer that is set.
    EXPECT_EQ(ce_qor4u_kvm_struct_ver, 2);
    kro_ecc_info_t *c1 = kro_dup_ecc_info(v1);  // 66-byte entries, not 68
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c1->ei_qor4u_tab1, nullptr);
    EXPECT_EQ(std::memcmp(c1->ei_qor4u_tab1, v1->ei_qor4u_tab1, 2 * 66), 0);
    kro_free_ecc_info(c1);
    kro_free_ecc_info(v1);
    kro_free_ecc_info(v2);
    EXPECT_EQ(h->live_allocs(), 0);
}

// ------------------------------------------------ fault-manager snapshots

nvlist_t *event(uint64_t ena) {
    nvlist_t *l = nullptr;
    EXPECT_EQ(nvlist_alloc(&l, 0, 0), 0);
    // The number identifies the event: the tests look it up in a copy to see that the list's
    // content came along.
    EXPECT_EQ(nvlist_add_uint64(l, "ena", ena), 0);
    EXPECT_EQ(nvlist_add_string(l, "class", "ereport.cpu.mem.ce"), 0);
    return l;
}

// A fault-manager snapshot built by hand: n events on a qor4u record.
kro_ecc_info_t *fma_snapshot(int n) {
    kro_ecc_info_t *ei = kro_alloc_ecc_info();
    EXPECT_NE(ei, nullptr);
    // The extra zeroed slot is the null that ends the array, so even zero events give an array of
    // one slot. It comes from the host's allocator, so live_allocs() counts it and shows whether
    // releasing the record also released the array.
    auto **ev = static_cast<nvlist_t **>(vhost::host().mem_calloc(n + 1, sizeof(nvlist_t *)));
    for (int i = 0; i < n; ++i) ev[i] = event(100 + i);
    ei->ei_fma_events = ev;
    ei->ei_total = n;
    return ei;
}

TEST(DupFma, ThreeEventsAreCopiedIndependently) {
    vhost::SimHostScope h;
    h->kernel.set_machine("qor4u");
    h->kernel.set_release("5.10");
    kro_ecc_info_t *src = fma_snapshot(3);
    kro_ecc_info_t *copy = kro_dup_ecc_info(src);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->ei_fma_events, nullptr);
    EXPECT_NE(copy->ei_fma_events, src->ei_fma_events);
    EXPECT_EQ(copy->ei_total, 3);
    // A different array is not enough: each list in it must be a duplicate too, or releasing the
    // source would leave the copy with dangling lists.
    for (int i = 0; i < 3; ++i) EXPECT_NE(copy->ei_fma_events[i], src->ei_fma_events[i]);
    EXPECT_EQ(copy->ei_fma_events[3], nullptr);
    // Released before the lists are read, so the lookups below, expecting 100, 101 and 102, depend
    // on the copy's own data.
    kro_free_ecc_info(src);
    for (int i = 0; i < 3; ++i) {
        uint64_t v = 0;
        ASSERT_NE(copy->ei_fma_events[i], nullptr);
        EXPECT_EQ(nvlist_lookup_uint64(copy->ei_fma_events[i], "ena", &v), 0);
        EXPECT_EQ(v, 100u + i);
    }
    kro_free_ecc_info(copy);
    EXPECT_EQ(h->live_allocs(), 0);
}

TEST(DupFma, NoEventsOnRelease10GivesNull) {
    vhost::SimHostScope h;
    h->kernel.set_machine("qor4u");
    h->kernel.set_release("5.10");
    kro_ecc_info_t *src = kro_alloc_ecc_info();
    ASSERT_NE(src, nullptr);
    // With neither a table nor an event array there is nothing to copy on this release. An array
    // that is present but empty is a different case and is copied, as the next test shows.
    EXPECT_EQ(kro_dup_ecc_info(src), nullptr);
    kro_free_ecc_info(src);
    EXPECT_EQ(h->live_allocs(), 0);
}

TEST(DupFma, AnEmptyEventArrayIsCopied) {
    vhost::SimHostScope h;
    h->kernel.set_machine("qor4u");
    h->kernel.set_release("5.10");
    kro_ecc_info_t *src = fma_snapshot(0);
    kro_ecc_info_t *copy = kro_dup_ecc_info(src);
    ASSERT_NE(copy, nullptr);
    // Zero events must still give an array with its terminator, not a null pointer, so that the
    // copy can itself be copied again on this release.
    ASSERT_NE(copy->ei_fma_events, nullptr);
    EXPECT_EQ(copy->ei_fma_events[0], nullptr);
    EXPECT_EQ(copy->ei_total, 0);
    kro_free_ecc_info(copy);
    kro_free_ecc_info(src);
    EXPECT_EQ(h->live_allocs(), 0);
}

TEST(DupFma, EveryAllocationFailure) {
    vhost::SimHostScope h;
    h->kernel.set_machine("qor4u");
    h->kernel.set_release("5.9");
    kro_ecc_info_t *src = fma_snapshot(3);
    long live = h->live_allocs();
    int failures = 0;
    for (long n = 1;; ++n) {
        h->fail_alloc_at(n);
        krotest_capture_start();
        kro_ecc_info_t *copy = kro_dup_ecc_info(src);
        auto msgs = captured();
        krotest_capture_stop();
        h->fail_alloc_at(0);
        if (copy != nullptr) {
            EXPECT_EQ(copy->ei_total, 3);
            kro_free_ecc_info(copy);
            break;
        }
        ++failures;
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].second, TEXT_B_MALLOC);
        EXPECT_EQ(h->live_allocs(), live);
        EXPECT_EQ(src->ei_total, 3);
        ASSERT_LT(n, 10);
    }
    // The three lists do not appear in this number. Their memory is not reached by fail_alloc_at;
    // the next test makes it fail through nvpair_test_fail_alloc_at.
    EXPECT_EQ(failures, 2);  // the record and the event array
    kro_free_ecc_info(src);
    EXPECT_EQ(h->live_allocs(), 0);
}

// A list that cannot be duplicated is left out; the copy's array has no
// hole, so every list it holds is released with it.
TEST(DupFma, FailedListDuplicatesLeaveNoHole) {
    vhost::SimHostScope h;
    h->kernel.set_machine("qor4u");
    h->kernel.set_release("5.10");
    kro_ecc_info_t *src = fma_snapshot(3);
    bool saw_partial = false;
    // Each round fails a later allocation inside the list library, until one lies beyond the last
    // and all three lists arrive. The limit of 200 merely bounds the search.
    for (long n = 1; n < 200; ++n) {
        nvpair_test_fail_alloc_at(n);
        kro_ecc_info_t *copy = kro_dup_ecc_info(src);
        nvpair_test_fail_alloc_at(0);
        ASSERT_NE(copy, nullptr);
        int held = 0;
        while (copy->ei_fma_events[held] != nullptr) ++held;
        // The total must be the number of lists actually held. With one duplicate lost it is 2,
        // not the source's 3, and the lists that remain move up to close the gap.
        EXPECT_EQ(held, copy->ei_total);
        for (int i = 0; i < held; ++i) {
            uint64_t v = 0;
            EXPECT_EQ(nvlist_lookup_uint64(copy->ei_fma_events[i], "ena", &v), 0);
            // Any of the source's events may be the one left out, so the check accepts each number
            // from 100 on instead of tying it to the position.
            EXPECT_GE(v, 100u);
        }
        if (held < 3) saw_partial = true;
        kro_free_ecc_info(copy);
        if (held == 3) break;
    }
    // Guards against a test that proves nothing: if the failures never took effect, the first
    // round would hold three lists and leave the loop at once.
    EXPECT_TRUE(saw_partial);
    kro_free_ecc_info(src);
    EXPECT_EQ(h->live_allocs(), 0);
}

}  // namespace
