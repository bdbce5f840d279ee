// The Linux host's EDAC bridge on trees laid out as EDAC drivers lay them
// out: the snapshot, the ECC counter check and errmon's tables, on the
// simulated host with kernel statistics from the tree and on the Linux host
// pointed at the tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/errmon/ecc_format.h"
#include "ecc_kernels.h"
#include "edac_kstat.h"
#include "errmon_int.h"
#include "krotest.h"
#include "linux_host.h"
#include "sim_fixture.h"
#include "viradode.h"

namespace fs = std::filesystem;
using testkit::Recorder;

namespace {

// ------------------------------------------------------------ fixtures

struct File {
    std::string path;  // below the controllers' directory
    std::string text;
};
struct Want {
    std::string name;  // entry name in the snapshot
    uint64_t ce, ue;
    bool operator==(const Want &) const = default;
    friend std::ostream &operator<<(std::ostream &o, const Want &w) {
        return o << "{" << w.name << ", " << w.ce << ", " << w.ue << "}";
    }
};
// One error as the kernel counts it: +1 in each file; the entry that must
// show it, and how.
struct Error {
    std::vector<std::string> files;
    std::string entry;
    int64_t ce, ue;
};
struct Layout {
    std::string name;
    std::vector<File> files;
    std::vector<Want> want;
    std::vector<Error> errors;
};

// The files every controller has.
std::vector<File> mc(int n, const std::string &ctl_name, uint64_t ce, uint64_t ue, uint64_t ce_noinfo,
                     uint64_t ue_noinfo) {
    std::string d = "mc" + std::to_string(n) + "/";
    return {{d + "mc_name", ctl_name + "\n"},
            {d + "size_mb", "32768\n"},
            {d + "seconds_since_reset", "86400\n"},
            {d + "ce_count", std::to_string(ce) + "\n"},
            {d + "ue_count", std::to_string(ue) + "\n"},
            {d + "ce_noinfo_count", std::to_string(ce_noinfo) + "\n"},
            {d + "ue_noinfo_count", std::to_string(ue_noinfo) + "\n"},
            {d + "max_location", "channel 5 slot 1 \n"}};
}

// A dimm<M>/ or rank<M>/ directory; counters omitted where ce is negative.
std::vector<File> module(const std::string &dir, const std::string &label, const std::string &location,
                         long ce, long ue) {
    std::vector<File> f = {{dir + "/dimm_label", label.empty() ? "" : label + "\n"},
                           {dir + "/dimm_location", location + "\n"},
                           {dir + "/size", "16384\n"},
                           {dir + "/dimm_mem_type", "Registered-DDR4\n"},
                           {dir + "/dimm_dev_type", "x4\n"},
                           {dir + "/dimm_edac_mode", "S4ECD4ED\n"}};
    if (ce >= 0) {
        f.push_back({dir + "/dimm_ce_count", std::to_string(ce) + "\n"});
        f.push_back({dir + "/dimm_ue_count", std::to_string(ue) + "\n"});
    }
    return f;
}

// A legacy csrow<K>/ directory with per-channel counters and labels.
std::vector<File> row(const std::string &dir, uint64_t ce, uint64_t ue,
                      const std::vector<std::pair<std::string, uint64_t>> &channels) {
    std::vector<File> f = {{dir + "/size_mb", "1024\n"},     {dir + "/mem_type", "Registered-DDR2\n"},
                           {dir + "/dev_type", "x8\n"},      {dir + "/edac_mode", "S4ECD4ED\n"},
                           {dir + "/ce_count", std::to_string(ce) + "\n"},
                           {dir + "/ue_count", std::to_string(ue) + "\n"}};
    for (size_t j = 0; j < channels.size(); ++j) {
        std::string ch = dir + "/ch" + std::to_string(j);
        f.push_back({ch + "_dimm_label", channels[j].first.empty() ? "" : channels[j].first + "\n"});
        f.push_back({ch + "_ce_count", std::to_string(channels[j].second) + "\n"});
    }
    return f;
}

template <class... V> std::vector<File> join(V... v) {
    std::vector<File> out;
    (out.insert(out.end(), v.begin(), v.end()), ...);
    return out;
}

std::vector<Layout> layouts() {
    std::vector<Layout> v;
    // A server memory controller driver (per-DIMM counters, DMI labels), with
    // the legacy rows it also shows, which must not count twice.
    v.push_back({"server_dimm",
                 join(mc(0, "Skylake Socket#0 IMC#0", 5, 1, 0, 0),
                      module("mc0/dimm0", "CPU_SrcID#0_MC#0_Chan#0_DIMM#0", "channel 0 slot 0 ", 3, 1),
                      module("mc0/dimm1", "CPU_SrcID#0_MC#0_Chan#1_DIMM#0", "channel 1 slot 0 ", 2, 0),
                      row("mc0/csrow0", 3, 1, {{"CPU_SrcID#0_MC#0_Chan#0_DIMM#0", 3}}),
                      row("mc0/csrow1", 2, 0, {{"CPU_SrcID#0_MC#0_Chan#1_DIMM#0", 2}}),
                      mc(1, "Skylake Socket#0 IMC#1", 0, 0, 0, 0),
                      module("mc1/dimm0", "CPU_SrcID#0_MC#1_Chan#0_DIMM#0", "channel 0 slot 0 ", 0, 0)),
                 {{"CPU_SrcID#0_MC#0_Chan#0_DIMM#0", 3, 1},
                  {"CPU_SrcID#0_MC#0_Chan#1_DIMM#0", 2, 0},
                  {"mc0", 0, 0},
                  {"CPU_SrcID#0_MC#1_Chan#0_DIMM#0", 0, 0},
                  {"mc1", 0, 0}},
                 {{{"mc0/dimm0/dimm_ce_count", "mc0/csrow0/ch0_ce_count", "mc0/csrow0/ce_count", "mc0/ce_count"},
                   "CPU_SrcID#0_MC#0_Chan#0_DIMM#0", 1, 0},
                  {{"mc1/dimm0/dimm_ue_count", "mc1/ue_count"}, "CPU_SrcID#0_MC#1_Chan#0_DIMM#0", 0, 1},
                  {{"mc1/ce_noinfo_count", "mc1/ce_count"}, "mc1", 1, 0}}});
    // A rank-based driver: two ranks of one DIMM labelled alike are one
    // module; ranks with the kernel's default label are named by location.
    v.push_back({"rank",
                 join(mc(0, "F17h", 10, 1, 3, 0),
                      module("mc0/rank0", "P0_DIMM_A1", "csrow 0 channel 0 ", 4, 0),
                      module("mc0/rank1", "P0_DIMM_A1", "csrow 1 channel 0 ", 1, 1),
                      module("mc0/rank2", "mc#0csrow#2channel#0", "csrow 2 channel 0 ", 2, 0),
                      module("mc0/rank3", "mc#0csrow#3channel#0", "csrow 3 channel 0 ", 0, 0)),
                 {{"P0_DIMM_A1", 5, 1}, {"mc0 csrow 2 channel 0", 2, 0}, {"mc0 csrow 3 channel 0", 0, 0}, {"mc0", 3, 0}},
                 {{{"mc0/rank1/dimm_ce_count", "mc0/ce_count"}, "P0_DIMM_A1", 1, 0},
                  {{"mc0/rank3/dimm_ue_count", "mc0/ue_count"}, "mc0 csrow 3 channel 0", 0, 1},
                  {{"mc0/ce_count"}, "mc0", 1, 0}}});
    // A firmware-first driver: many modules on one controller, one without
    // a DMI label, errors the firmware could not place.
    {
        Layout l{"firmware_first", mc(0, "ghes_edac", 5, 1, 2, 0), {}, {}};
        for (int i = 0; i < 12; ++i) {
            std::string label = i == 5 ? "" : "NODE 0 DIMM_" + std::string(1, static_cast<char>('A' + i / 2)) +
                                                  std::to_string(i % 2);
            long ce = i == 3 ? 2 : i == 7 ? 1 : 0;
            long ue = i == 7 ? 1 : 0;
            auto m = module("mc0/dimm" + std::to_string(i), label, "memory " + std::to_string(i) + " ", ce, ue);
            l.files.insert(l.files.end(), m.begin(), m.end());
            l.want.push_back({label.empty() ? "mc0 memory 5" : label, static_cast<uint64_t>(ce),
                              static_cast<uint64_t>(ue)});
        }
        l.want.push_back({"mc0", 2, 0});
        l.errors = {{{"mc0/dimm5/dimm_ce_count", "mc0/ce_count"}, "mc0 memory 5", 1, 0},
                    {{"mc0/dimm11/dimm_ue_count", "mc0/ue_count"}, "NODE 0 DIMM_F1", 0, 1},
                    {{"mc0/ce_noinfo_count", "mc0/ce_count"}, "mc0", 1, 0}};
        v.push_back(l);
    }
    // A legacy row-layout driver: dual-channel rows (a row's uncorrected
    // errors belong to both of its modules), a second rank of the same
    // modules, a single-channel row without a label.
    v.push_back({"legacy_rows",
                 join(mc(0, "E7520", 10, 4, 2, 1),
                      row("mc0/csrow0", 3, 1, {{"DIMM_A1", 2}, {"DIMM_B1", 1}}),
                      row("mc0/csrow1", 1, 0, {{"DIMM_A1", 1}, {"DIMM_B1", 0}}),
                      row("mc0/csrow2", 4, 2, {{"", 3}})),
                 {{"DIMM_A1", 3, 0}, {"DIMM_B1", 1, 0}, {"DIMM_A1 or DIMM_B1", 0, 1},
                  {"mc0 csrow 2 channel 0", 4, 2}, {"mc0", 2, 1}},
                 {{{"mc0/csrow1/ch1_ce_count", "mc0/csrow1/ce_count", "mc0/ce_count"}, "DIMM_B1", 1, 0},
                  {{"mc0/csrow0/ue_count", "mc0/ue_count"}, "DIMM_A1 or DIMM_B1", 0, 1},
                  {{"mc0/csrow2/ce_count", "mc0/ce_count"}, "mc0 csrow 2 channel 0", 1, 0},
                  {{"mc0/ue_noinfo_count", "mc0/ue_count"}, "mc0", 0, 1}}});
    // Drivers that count per controller only: no modules at all, and
    // modules of an older kernel without counters of their own.
    v.push_back({"controller_only",
                 join(mc(0, "MPC85xx", 51, 0, 51, 0), mc(1, "i82975x", 12, 1, 12, 1),
                      module("mc1/dimm0", "DIMM0", "memory 0 ", -1, -1)),
                 {{"mc0", 51, 0}, {"DIMM0", 0, 0}, {"mc1", 12, 1}},
                 {{{"mc0/ce_count", "mc0/ce_noinfo_count"}, "mc0", 1, 0},
                  {{"mc1/ue_count"}, "mc1", 0, 1}}});
    // Per-module counts that add up to less than the controller's.
    v.push_back({"partial",
                 join(mc(0, "Broadwell SrcID#0_Ha#0", 51, 12, 45, 12),
                      module("mc0/dimm0", "mc#0channel#0slot#0", "channel 0 slot 0 ", 4, 0),
                      module("mc0/dimm1", "mc#0channel#0slot#1", "channel 0 slot 1 ", 2, 0)),
                 {{"mc0 channel 0 slot 0", 4, 0}, {"mc0 channel 0 slot 1", 2, 0}, {"mc0", 45, 12}},
                 {{{"mc0/dimm1/dimm_ce_count", "mc0/ce_count"}, "mc0 channel 0 slot 1", 1, 0},
                  {{"mc0/ue_count"}, "mc0", 0, 1}}});
    return v;
}

// ------------------------------------------------------------ hosts

// The simulated host, its kernel statistics served from the tree and its
// machine class following the tree as on Linux.
class SimOnTree : public vhost::SimHost {
public:
    explicit SimOnTree(const std::string &mc_dir) : edac_(mc_dir) {}
    long sys_info(int cmd, char *buf, long count) override {
        bool present = edac_.present();
        kernel.set_machine(present ? "qor4u" : "x86_64");
        kernel.set_release(present ? "5.9" : "6.1.0");
        return SimHost::sys_info(cmd, buf, count);
    }
    vhost::KstatCtl *kstat_open() override {
        ++opens;
        return edac_.open();
    }
    vhost::Kstat *kstat_lookup(vhost::KstatCtl *kc, const char *m, int i, const char *n) override {
        return edac_.lookup(kc, m, i, n);
    }
    int kstat_read(vhost::KstatCtl *kc, vhost::Kstat *ks, void *buf) override { return edac_.read(kc, ks, buf); }
    int kstat_close(vhost::KstatCtl *kc) override { return edac_.close(kc); }

    std::atomic<int> opens{0};

private:
    vhost::EdacKstat edac_;
};

// The Linux host rooted at the tree, with a clock the test moves.
class LinuxOnTree : public vhost::LinuxHost {
public:
    explicit LinuxOnTree(const std::string &root) : LinuxHost(root) {}
    int64_t time_now() override { return now.load(); }
    std::atomic<int64_t> now{1700000000};
};

enum class Kind { Sim, Linux };

class EdacTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "edacXXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        mc_ = root_ / "sys/devices/system/edac/mc";
        fs::create_directories(mc_);
        krotest_capture_start();
    }
    void TearDown() override {
        krotest_capture_stop();
        vhost::set_host(nullptr);
        sim_.reset();
        linux_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void use(Kind k) {
        if (k == Kind::Sim) {
            sim_ = std::make_unique<SimOnTree>(mc_.string());
            vhost::set_host(sim_.get());
        } else {
            linux_ = std::make_unique<LinuxOnTree>(root_.string());
            vhost::set_host(linux_.get());
        }
    }
    void tick() {
        if (sim_) sim_->clock.advance(1000);
        if (linux_) linux_->now += 1;
    }
    void put(const std::string &rel, const std::string &content) {
        fs::path p = mc_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }
    void write(const std::vector<File> &files) {
        for (auto &f : files) put(f.path, f.text);
    }
    uint64_t value(const std::string &rel) {
        std::ifstream in(mc_ / rel);
        uint64_t v = 0;
        in >> v;
        return v;
    }
    void raise(const Error &e) {
        for (auto &f : e.files) put(f, std::to_string(value(f) + 1) + "\n");
    }
    // What the kernel's reset_counters does: every count 0, the time since
    // the reset starts again.
    void reset_counters() {
        for (auto &p : fs::recursive_directory_iterator(mc_)) {
            std::string n = p.path().filename().string();
            if (n.size() > 6 && n.compare(n.size() - 6, 6, "_count") == 0) std::ofstream(p.path()) << "0\n";
            if (n == "seconds_since_reset") std::ofstream(p.path()) << "0\n";
        }
    }

    fs::path root_, mc_;
    std::unique_ptr<SimOnTree> sim_;
    std::unique_ptr<LinuxOnTree> linux_;
};

std::vector<Want> rows(const kro_ecc_info_t *ei) {
    std::vector<Want> v;
    for (size_t i = 0; i < ei->ei_nent; ++i) {
        EXPECT_EQ(ecctest::kstat_counter(ei, i, 2), 0u);
        v.push_back({ecctest::kstat_name(ei, i), ecctest::kstat_counter(ei, i, 0), ecctest::kstat_counter(ei, i, 1)});
    }
    return v;
}

uopts_t *ecc_monitor() {
    static uopts_t uo;
    uo.uo_type = KRO_EM_ECC;
    uo.uo_callback = Recorder::callback;
    uo.uo_interval = 4;
    return &uo;
}

struct Case {
    Layout layout;
    Kind kind;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.layout.name << (c.kind == Kind::Sim ? " on the simulated host" : " on the Linux host");
}

class EdacLayout : public EdacTree, public ::testing::WithParamInterface<Case> {};

// The controllers' totals, the labels, and every counter file of the tree
// raised: one callback and one changed entry in each difference.
TEST_P(EdacLayout, TotalsLabelsAndEveryErrorReported) {
    const Layout &l = GetParam().layout;
    use(GetParam().kind);
    write(l.files);

    kro_ecc_info_t *ei = kro_get_ecc_info();
    ASSERT_NE(ei, nullptr);
    EXPECT_EQ(rows(ei), l.want);
    // The controllers' own counts, summed.
    uint64_t ce = 0, ue = 0;
    for (auto &p : fs::directory_iterator(mc_)) {
        ce += value(p.path().filename().string() + "/ce_count");
        ue += value(p.path().filename().string() + "/ue_count");
    }
    EXPECT_EQ(ei->ei_total, static_cast<int32_t>(ce + ue));
    std::vector<errmon::EccEntry> entries = errmon::ecc_entries(ei);
    uint64_t ece = 0, eue = 0;
    for (auto &e : entries) {
        ece += e.ce, eue += e.ue;
        EXPECT_GE(e.controller, 0);
    }
    EXPECT_EQ(ece, ce);
    EXPECT_EQ(eue, ue);

    uopts_t *uo = ecc_monitor();
    do_ecc_info_check(uo);  // stores the first snapshot
    size_t calls = 0;
    EXPECT_EQ(Recorder::get().size(), calls);
    for (const Error &err : l.errors) {
        SCOPED_TRACE(err.entry);
        raise(err);
        tick();
        do_ecc_info_check(uo);
        EXPECT_EQ(Recorder::get().size(), ++calls);
        tick();
        do_ecc_info_check(uo);  // nothing new
        EXPECT_EQ(Recorder::get().size(), calls);

        kro_ecc_info_t *now = kro_get_ecc_info();
        ASSERT_NE(now, nullptr);
        errmon::EccDiff d = errmon::ecc_diff(ei, now);
        ASSERT_EQ(d.changes.size(), 1u);
        const errmon::EccChange &c = d.changes[0];
        EXPECT_EQ(c.state, errmon::EccChange::Changed);
        EXPECT_EQ(c.label.value_or("mc" + std::to_string(c.controller)), err.entry);
        EXPECT_EQ(c.ce, err.ce);
        EXPECT_EQ(c.ue, err.ue);
        EXPECT_EQ(d.ce, err.ce);
        EXPECT_EQ(d.ue, err.ue);
        // The library's difference says the same, in that entry alone.
        kro_ecc_info_t *lib = kro_get_delta_ecc_info(ei, now);
        ASSERT_NE(lib, nullptr);
        EXPECT_EQ(lib->ei_total, err.ce + err.ue);
        for (const Want &w : rows(lib)) {
            bool named = w.name == err.entry;
            EXPECT_EQ(w.ce, named ? static_cast<uint64_t>(err.ce) : 0u) << w.name;
            EXPECT_EQ(w.ue, named ? static_cast<uint64_t>(err.ue) : 0u) << w.name;
        }
        kro_free_ecc_info(lib);
        kro_free_ecc_info(ei);
        ei = now;
    }
    kro_free_ecc_info(ei);
    for (auto &m : testkit::captured()) EXPECT_EQ(m.level, KRO_MSG_DEBUG) << m.text;
}

// reset_counters: no callback, no change, never a negative one; errors
// after the reset count on from what was there.
TEST_P(EdacLayout, ResetIsNoChange) {
    const Layout &l = GetParam().layout;
    use(GetParam().kind);
    write(l.files);
    uopts_t *uo = ecc_monitor();
    kro_ecc_info_t *before = kro_get_ecc_info();
    ASSERT_NE(before, nullptr);
    do_ecc_info_check(uo);

    reset_counters();
    tick();
    do_ecc_info_check(uo);
    EXPECT_EQ(Recorder::get().size(), 0u);
    kro_ecc_info_t *after = kro_get_ecc_info();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->ei_total, before->ei_total);
    EXPECT_TRUE(errmon::ecc_diff(before, after).changes.empty());
    EXPECT_EQ(kro_get_delta_ecc_info(before, after), nullptr);

    const Error &err = l.errors.front();
    raise(err);
    tick();
    do_ecc_info_check(uo);
    EXPECT_EQ(Recorder::get().size(), 1u);
    kro_ecc_info_t *later = kro_get_ecc_info();
    ASSERT_NE(later, nullptr);
    errmon::EccDiff d = errmon::ecc_diff(before, later);
    ASSERT_EQ(d.changes.size(), 1u);
    EXPECT_EQ(d.changes[0].ce, err.ce);
    EXPECT_EQ(d.changes[0].ue, err.ue);
    kro_free_ecc_info(before);
    kro_free_ecc_info(after);
    kro_free_ecc_info(later);
}

// EDAC that appears after the first snapshot is used from the next one; a
// controller added or removed later is noticed by the next check.
TEST_P(EdacLayout, ControllersAppearAndVanish) {
    const Layout &l = GetParam().layout;
    use(GetParam().kind);
    EXPECT_EQ(kro_get_ecc_info(), nullptr);  // no EDAC yet: not served
    write(l.files);
    kro_ecc_info_t *first = kro_get_ecc_info();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rows(first), l.want);

    uopts_t *uo = ecc_monitor();
    do_ecc_info_check(uo);
    write(mc(9, "added", 2, 0, 2, 0));
    tick();
    do_ecc_info_check(uo);
    EXPECT_EQ(Recorder::get().size(), 1u);
    kro_ecc_info_t *added = kro_get_ecc_info();
    ASSERT_NE(added, nullptr);
    errmon::EccDiff d = errmon::ecc_diff(first, added);
    ASSERT_EQ(d.changes.size(), 1u);
    EXPECT_EQ(d.changes[0].state, errmon::EccChange::Appeared);
    EXPECT_EQ(d.changes[0].controller, 9);
    EXPECT_FALSE(d.changes[0].label.has_value());
    EXPECT_EQ(d.changes[0].ce, 2);

    fs::remove_all(mc_ / "mc9");
    tick();
    do_ecc_info_check(uo);
    EXPECT_EQ(Recorder::get().size(), 2u);
    kro_ecc_info_t *removed = kro_get_ecc_info();
    ASSERT_NE(removed, nullptr);
    d = errmon::ecc_diff(added, removed);
    ASSERT_EQ(d.changes.size(), 1u);
    EXPECT_EQ(d.changes[0].state, errmon::EccChange::Gone);
    EXPECT_EQ(d.changes[0].controller, 9);
    EXPECT_EQ(d.ce, -2);

    // Its driver loaded again: its counts start over, and what it counted
    // before is kept.
    write(mc(9, "added", 1, 0, 1, 0));
    put("mc9/seconds_since_reset", "1\n");
    kro_ecc_info_t *again = kro_get_ecc_info();
    ASSERT_NE(again, nullptr);
    d = errmon::ecc_diff(added, again);
    ASSERT_EQ(d.changes.size(), 1u);
    EXPECT_EQ(d.changes[0].state, errmon::EccChange::Changed);
    EXPECT_EQ(d.changes[0].ce, 1);
    kro_free_ecc_info(again);

    // All of EDAC gone: not served, as before it came.
    fs::remove_all(mc_);
    fs::create_directories(mc_);
    EXPECT_EQ(kro_get_ecc_info(), nullptr);
    kro_free_ecc_info(first);
    kro_free_ecc_info(added);
    kro_free_ecc_info(removed);
}

std::vector<Case> cases() {
    std::vector<Case> v;
    for (auto &l : layouts())
        for (Kind k : {Kind::Sim, Kind::Linux}) v.push_back({l, k});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Drivers, EdacLayout, ::testing::ValuesIn(cases()), [](const auto &info) {
    return info.param.layout.name + (info.param.kind == Kind::Sim ? "_sim" : "_linux");
});

// The poller of a registered monitor, on the simulated clock: each error
// of a layout is called back once, at the next poll.
TEST_F(EdacTree, PollerCallsBackOncePerError) {
    use(Kind::Sim);
    sim_->set_path_present("/usr/lib/fm/fmd/fmd", false);
    sim_->clock.set_manual(true);
    const Layout l = layouts()[3];  // legacy rows: every kind of counter file
    write(l.files);
    int id = kro_reg_err_monitor(KRO_EM_ECC, Recorder::callback, KRO_EM_OPT_END);
    ASSERT_GE(id, 0);
    auto polled = [&](int n) {  // the n-th check made and the poller asleep again
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sim_->opens.load() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return sim_->opens.load() == n && sim_->clock.wait_sleepers(1);
    };
    ASSERT_TRUE(polled(1));
    int checks = 1;
    for (size_t i = 0; i < l.errors.size(); ++i) {
        raise(l.errors[i]);
        sim_->clock.advance(4000);
        ASSERT_TRUE(polled(++checks));
        EXPECT_EQ(Recorder::get().size(), i + 1);
    }
    sim_->clock.advance(4000);
    ASSERT_TRUE(polled(++checks));
    EXPECT_EQ(Recorder::get().size(), l.errors.size());

    auto done = std::async(std::launch::async, [id] { return kro_em_shutdown(id); });
    for (int steps = 0; done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready && steps < 5000;
         ++steps)
        sim_->clock.advance(200);
    EXPECT_EQ(done.get(), 0);
}

// ------------------------------------------------------------ pieces

TEST(EdacParse, CounterValues) {
    struct C {
        std::string text;
        bool ok;
        uint64_t v;
    };
    const std::vector<C> cases = {
        {"0\n", true, 0},
        {"51\n", true, 51},
        {"  7 \r\n", true, 7},
        {"18446744073709551615\n", true, UINT64_MAX},
        {"18446744073709551616\n", false, 0},
        {"99999999999999999999999\n", false, 0},
        {"", false, 0},
        {"\n", false, 0},
        {"-3\n", false, 0},
        {"+3\n", false, 0},
        {"12abc\n", false, 0},
        {"1 2\n", false, 0},
        {"0x10\n", false, 0},
        {std::string("5\0", 2), false, 0},
    };
    for (auto &c : cases) {
        uint64_t v = 12345;
        EXPECT_EQ(vhost::edac::parse_count(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.v) << c.text;
        }
    }
}

TEST(EdacLabel, PlatformLabelElseLocation) {
    struct C {
        unsigned mc;
        std::string label, location, fallback, want;
    };
    const std::string u8 = "\xc3\xa9";  // two bytes
    const std::vector<C> cases = {
        {0, "DIMM_A1\n", "channel 0 slot 0 \n", "dimm 0", "DIMM_A1"},
        {0, "  CPU_SrcID#0_Ha#0_Chan#0_DIMM#0 \n", "", "", "CPU_SrcID#0_Ha#0_Chan#0_DIMM#0"},
        {0, "mc#0channel#0slot#1\n", "channel 0 slot 1 \n", "dimm 1", "mc0 channel 0 slot 1"},
        {3, "mc#3memory#12\n", "memory 12 \n", "dimm 12", "mc3 memory 12"},
        {1, "", "  csrow 2\tchannel  0 \n", "rank 4", "mc1 csrow 2 channel 0"},
        {1, "\n", "", "rank 4", "mc1 rank 4"},
        {0, "mc0\n", "channel 0 slot 0 ", "", "mc0 channel 0 slot 0"},  // a controller's name
        {0, "mc#0\n", "channel 0 slot 0 ", "", "mc#0"},                 // not the default form
        {0, "A\nB\n", "", "", "A"},
        {0, std::string("AB\0CD", 5), "", "", "AB"},
        {0, std::string(100, 'L'), "", "", std::string(59, 'L')},
        {0, std::string(58, 'L') + u8, "", "", std::string(58, 'L')},  // not split
        {0, std::string(57, 'L') + u8, "", "", std::string(57, 'L') + u8},
        // Bytes that are no UTF-8 are cut where they are, never to nothing.
        {0, std::string(62, '\xac'), "", "", std::string(59, '\xac')},
        {0, std::string(58, 'L') + "\xac\xac", "", "", std::string(58, 'L') + "\xac"},
    };
    for (auto &c : cases)
        EXPECT_EQ(vhost::edac::module_label(c.mc, c.label, c.location, c.fallback), c.want) << c.label;
}

// Counter files that are missing, empty, not numbers, beyond 64 bits, far
// too long or not files at all read 0; the snapshot is still made.
TEST_F(EdacTree, BadCounterFilesReadZero) {
    use(Kind::Linux);
    put("mc0/ce_noinfo_count", "");
    put("mc0/ue_noinfo_count", "x");
    put("mc0/dimm0/dimm_ce_count", "");
    put("mc0/dimm0/dimm_ue_count", "12abc\n");
    put("mc0/dimm1/dimm_ce_count", "99999999999999999999999\n");
    put("mc0/dimm1/dimm_ue_count", std::string(1 << 20, '7'));  // a megabyte of digits
    put("mc0/dimm2/dimm_ue_count", "-3\n");
    fs::create_directories(mc_ / "mc0/dimm2/dimm_ce_count");  // a directory
    put("mc0/dimm3/dimm_ce_count", "18446744073709551615\n");  // the largest that fits
    fs::create_directories(mc_ / "mc0/dimm4");                  // nothing in it
    fs::create_directories(mc_ / "mcx");                        // not a controller
    put("mc7", "a file, not a controller");
    kro_ecc_info_t *ei = kro_get_ecc_info();
    ASSERT_NE(ei, nullptr);
    std::vector<Want> want = {{"mc0 dimm 0", 0, 0}, {"mc0 dimm 1", 0, 0}, {"mc0 dimm 2", 0, 0},
                              {"mc0 dimm 3", UINT64_MAX, 0}, {"mc0 dimm 4", 0, 0}, {"mc0", 0, 0}};
    EXPECT_EQ(rows(ei), want);
    EXPECT_EQ(ei->ei_total, -1);  // low 32 bits of the largest count
    kro_free_ecc_info(ei);
}

// What is no attribute is not read: a FIFO as a counter or a label (it
// would block the reader for good), a symbolic link as the last component
// (its target is not followed); a directory reached through a link, as
// sysfs links its devices, is read.
TEST_F(EdacTree, FifosAndFinalLinksAreNotRead) {
    use(Kind::Linux);
    std::vector<fs::path> fifos = {mc_ / "mc0/ce_count", mc_ / "mc0/dimm0/dimm_label"};
    fs::create_directories(mc_ / "mc0/dimm0");
    for (auto &f : fifos) ASSERT_EQ(mkfifo(f.c_str(), 0600), 0) << f;
    put("mc0/ce_noinfo_count", "4\n");
    put("mc0/ue_noinfo_count", "0\n");
    put("mc0/dimm0/dimm_location", "channel 0 slot 0 ");
    put("mc0/dimm0/dimm_ce_count", "2\n");
    put("mc0/dimm0/dimm_ue_count", "0\n");
    put("mc0/dimm1/dimm_label", "DIMM_B1\n");
    put("mc0/dimm1/dimm_ue_count", "1\n");
    std::ofstream(root_ / "seven") << "7\n";
    fs::create_symlink(root_ / "seven", mc_ / "mc0/dimm1/dimm_ce_count");
    fs::create_directories(root_ / "device/dimm2");
    std::ofstream(root_ / "device/dimm2/dimm_label") << "DIMM_C1\n";
    std::ofstream(root_ / "device/dimm2/dimm_ce_count") << "5\n";
    std::ofstream(root_ / "device/dimm2/dimm_ue_count") << "0\n";
    fs::create_directory_symlink(root_ / "device/dimm2", mc_ / "mc0/dimm2");

    auto snapshot = std::async(std::launch::async, [] {
        kro_ecc_info_t *ei = kro_get_ecc_info();
        std::vector<Want> got = ei != nullptr ? rows(ei) : std::vector<Want>{};
        kro_free_ecc_info(ei);
        return got;
    });
    if (snapshot.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Blocked in opening a FIFO: writers let it go on, open after open.
        do {
            for (auto &f : fifos) {
                int fd = open(f.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) close(fd);
            }
        } while (snapshot.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
        FAIL() << "the snapshot waited on a FIFO";
    }
    std::vector<Want> want = {{"mc0 channel 0 slot 0", 2, 0}, {"DIMM_B1", 0, 1}, {"DIMM_C1", 5, 0}, {"mc0", 4, 0}};
    EXPECT_EQ(snapshot.get(), want);
}

TEST_F(EdacTree, KstatCallsOnTheirOwn) {
    use(Kind::Linux);
    write(mc(0, "x", 3, 2, 0, 0));
    write(module("mc0/dimm0", "A", "memory 0 ", 1, 2));
    vhost::Host &h = vhost::host();
    vhost::KstatCtl *kc = h.kstat_open();
    ASSERT_NE(kc, nullptr);
    EXPECT_EQ(h.kstat_lookup(kc, "mm", 2, "ecc-info"), nullptr);  // two entries: 0 and 1
    EXPECT_EQ(h.kstat_lookup(kc, "unix", 0, "ecc-mm-info"), nullptr);
    vhost::Kstat *ks = h.kstat_lookup(kc, "mm", 1, "ecc-info");
    ASSERT_NE(ks, nullptr);
    EXPECT_EQ(ks->ks_data, nullptr);  // until read
    ASSERT_EQ(h.kstat_read(kc, ks, nullptr), 0);
    ASSERT_EQ(ks->ks_data_size, 4 * vhost::KSTAT_NAMED_SIZE);
    const char *name;
    std::memcpy(&name, static_cast<char *>(ks->ks_data) + 32, sizeof name);
    EXPECT_STREQ(name, "mc0");
    uint64_t ce;
    std::memcpy(&ce, static_cast<char *>(ks->ks_data) + 48 + 32, sizeof ce);
    EXPECT_EQ(ce, 2u);
    EXPECT_EQ(h.kstat_close(kc), 0);
}

// A module seen before a reset and relabelled since keeps what it counted.
TEST_F(EdacTree, ResetKeepsModulesNoLongerSeen) {
    use(Kind::Linux);
    write(mc(0, "x", 3, 0, 0, 0));
    write(module("mc0/dimm0", "OLD", "memory 0 ", 3, 0));
    kro_free_ecc_info(kro_get_ecc_info());
    reset_counters();
    put("mc0/dimm0/dimm_label", "NEW\n");
    kro_ecc_info_t *ei = kro_get_ecc_info();
    ASSERT_NE(ei, nullptr);
    std::vector<Want> want = {{"NEW", 0, 0}, {"OLD", 3, 0}, {"mc0", 0, 0}};
    EXPECT_EQ(rows(ei), want);
    kro_free_ecc_info(ei);
}

// A reset after which more errors came than there were before is seen by
// seconds_since_reset alone.
TEST_F(EdacTree, ResetSeenByTheTimeSinceIt) {
    use(Kind::Linux);
    write(mc(0, "x", 3, 0, 3, 0));
    kro_free_ecc_info(kro_get_ecc_info());
    put("mc0/ce_count", "5\n");
    put("mc0/ce_noinfo_count", "5\n");
    put("mc0/seconds_since_reset", "2\n");
    kro_ecc_info_t *ei = kro_get_ecc_info();
    ASSERT_NE(ei, nullptr);
    EXPECT_EQ(rows(ei), (std::vector<Want>{{"mc0", 8, 0}}));
    kro_free_ecc_info(ei);
    put("mc0/seconds_since_reset", "3\n");  // time goes on: no reset
    ei = kro_get_ecc_info();
    ASSERT_NE(ei, nullptr);
    EXPECT_EQ(rows(ei), (std::vector<Want>{{"mc0", 8, 0}}));
    kro_free_ecc_info(ei);
}

// ------------------------------------------------------------ errmon

std::string run(const std::string &args, int *status) {
    std::string tool = std::string(VIRADODE_BUILD_DIR) + "/tools/errmon";
    FILE *p = popen((tool + " " + args + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST_F(EdacTree, ErrmonSnapshotAndDelta) {
    ASSERT_TRUE(fs::exists(std::string(VIRADODE_BUILD_DIR) + "/tools/errmon")) << "errmon is built with the tests";
    write(mc(0, "x", 51, 2, 40, 0));
    write(module("mc0/dimm0", "DIMM_A1", "channel 0 slot 0 ", 3, 0));
    write(module("mc0/dimm1", "", "channel 0 slot 1 ", 3, 1));
    const std::string root = " --root '" + root_.string() + "'";
    int rc = -1;
    EXPECT_EQ(run("snapshot --json" + root, &rc),
              "{\"ce\":51,\"ue\":2,\"modules\":["
              "{\"controller\":0,\"label\":\"DIMM_A1\",\"ce\":3,\"ue\":0},"
              "{\"controller\":0,\"label\":\"mc0 channel 0 slot 1\",\"ce\":3,\"ue\":1},"
              "{\"controller\":0,\"label\":null,\"ce\":45,\"ue\":1}]}\n");
    EXPECT_EQ(rc, 0);
    std::string table = run("snapshot" + root, &rc);
    EXPECT_EQ(rc, 0);
    std::istringstream lines(table);
    std::vector<std::vector<std::string>> cells;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line);
        cells.emplace_back(std::istream_iterator<std::string>(w), std::istream_iterator<std::string>());
    }
    std::vector<std::vector<std::string>> want = {{"CONTROLLER", "MODULE", "CE", "UE"},
                                                  {"mc0", "DIMM_A1", "3", "0"},
                                                  {"mc0", "mc0", "channel", "0", "slot", "1", "3", "1"},
                                                  {"mc0", "(not", "attributed)", "45", "1"},
                                                  {"total", "51", "2"}};
    EXPECT_EQ(cells, want) << table;
    EXPECT_EQ(run("delta --json" + root + " 0", &rc), "{\"ce\":0,\"ue\":0,\"modules\":[]}\n");
    EXPECT_EQ(run("delta" + root + " 0", &rc), "no change\n");
    EXPECT_EQ(rc, 0);

    // Not served: nothing on stdout, status 1.
    fs::remove_all(mc_ / "mc0");
    EXPECT_EQ(run("snapshot" + root, &rc), "");
    EXPECT_EQ(rc, 1);
}

// The difference's forms: only changed entries, signed; appeared and gone
// ones with their counts.
TEST(EccFormat, DifferenceTableAndJson) {
    vhost::SimHostScope h;
    h->kernel.set_machine("qor4u");
    h->kernel.set_release("5.9");
    auto snap = [&](const std::vector<ecctest::U> &ents) {
        ecctest::kstat_v2_kernel(h->kernel, ents);
        return kro_get_ecc_info();
    };
    kro_ecc_info_t *a = snap({{"DIMM_A1", 3, 1, 0}, {"DIMM_B1", 2, 0, 0}, {"mc0", 5, 0, 0}, {"GONE", 1, 0, 0}, {"mc1", 0, 0, 0}});
    kro_ecc_info_t *b = snap({{"DIMM_A1", 3, 1, 0}, {"DIMM_B1", 1, 2, 0}, {"mc0", 5, 0, 0}, {"NEW", 4, 0, 0}, {"mc1", 0, 0, 0}});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    errmon::EccDiff d = errmon::ecc_diff(a, b);
    EXPECT_EQ(errmon::format_ecc_diff(d, true),
              "{\"ce\":2,\"ue\":2,\"modules\":["
              "{\"controller\":0,\"label\":\"DIMM_B1\",\"ce\":-1,\"ue\":2,\"state\":\"changed\"},"
              "{\"controller\":1,\"label\":\"NEW\",\"ce\":4,\"ue\":0,\"state\":\"appeared\"},"
              "{\"controller\":1,\"label\":\"GONE\",\"ce\":1,\"ue\":0,\"state\":\"gone\"}]}\n");
    std::string text = errmon::format_ecc_diff(d, false);
    EXPECT_NE(text.find("DIMM_B1"), std::string::npos);
    EXPECT_NE(text.find("-1"), std::string::npos);
    EXPECT_NE(text.find("+2"), std::string::npos);
    EXPECT_NE(text.find("appeared"), std::string::npos);
    EXPECT_NE(text.find("gone"), std::string::npos);
    EXPECT_EQ(text.find("DIMM_A1"), std::string::npos) << text;
    EXPECT_EQ(errmon::format_ecc_diff(errmon::ecc_diff(a, a), false), "no change\n");
    kro_free_ecc_info(a);
    kro_free_ecc_info(b);
}

}  // namespace
