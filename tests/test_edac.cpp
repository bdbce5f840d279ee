// The Linux host's EDAC bridge, end to end through kro_get_ecc_info on a
// fake sysfs tree in a temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/utsname.h>
#include <sys/wait.h>

#include "ecc_kernels.h"
#include "krotest.h"
#include "linux_host.h"
#include "viradode.h"

namespace fs = std::filesystem;
using namespace ecctest;

namespace {

class Edac : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "edacXXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        mc_ = root_ / "sys/devices/system/edac/mc";
        fs::create_directories(mc_);
        host_ = std::make_unique<vhost::LinuxHost>(root_.string());
        vhost::set_host(host_.get());
    }
    void TearDown() override {
        vhost::set_host(nullptr);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void put(const std::string &rel, const std::string &content) {
        fs::path p = mc_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }
    void dimm(int mc, int d, const std::string &label, const std::string &ce,
              const std::string &ue) {
        std::string dir = "mc" + std::to_string(mc) + "/dimm" + std::to_string(d) + "/";
        put(dir + "dimm_label", label + "\n");
        put(dir + "dimm_ce_count", ce + "\n");
        put(dir + "dimm_ue_count", ue + "\n");
    }
    void controller(int mc, const std::string &ce_noinfo, const std::string &ue_noinfo) {
        std::string dir = "mc" + std::to_string(mc) + "/";
        put(dir + "ce_count", "0\n");
        put(dir + "ue_count", "0\n");
        put(dir + "ce_noinfo_count", ce_noinfo + "\n");
        put(dir + "ue_noinfo_count", ue_noinfo + "\n");
    }
    struct Row {
        std::string name;
        uint64_t ce, ue, other;
        bool operator==(const Row &) const = default;
    };
    std::vector<Row> rows(const kro_ecc_info_t *ei) {
        std::vector<Row> v;
        for (size_t i = 0; i < ei->ei_nent; ++i)
            v.push_back({kstat_name(ei, i), kstat_counter(ei, i, 0), kstat_counter(ei, i, 1),
                         kstat_counter(ei, i, 2)});
        return v;
    }
    fs::path root_, mc_;
    std::unique_ptr<vhost::LinuxHost> host_;
};

struct Got {
    kro_ecc_info_t *ei;
    std::vector<std::pair<int, std::string>> msgs;
};
Got get() {
    krotest_capture_start();
    kro_ecc_info_t *ei = kro_get_ecc_info();
    Got g{ei, captured()};
    krotest_capture_stop();
    return g;
}

TEST_F(Edac, ModulesCountersAndTotal) {
    controller(0, "4", "1");
    dimm(0, 0, "CPU_SrcID#0_Ha#0_Chan#0_DIMM#0", "3", "0");
    dimm(0, 1, "", "7", "2");
    dimm(0, 10, "DIMM_B10", "1", "0");  // numeric order: 0, 1, 10
    dimm(0, 2, "DIMM_B2", "0", "0");
    controller(1, "0", "0");
    // A controller of the older layout: rows with channels.
    put("mc1/csrow0/ce_count", "11\n");
    put("mc1/csrow0/ue_count", "5\n");
    put("mc1/csrow0/ch0_ce_count", "6\n");
    put("mc1/csrow0/ch0_dimm_label", "ROW0_A\n");
    put("mc1/csrow0/ch1_ce_count", "5\n");
    put("mc1/csrow0/ch1_dimm_label", "\n");
    put("mc1/csrow1/ce_count", "2\n");  // a row without channel files
    put("mc1/csrow1/ue_count", "1\n");

    Got g = get();
    ASSERT_NE(g.ei, nullptr);
    EXPECT_EQ(g.ei->ei_is_qor4u, 1);
    EXPECT_EQ(g.ei->ei_os_num, 9);
    std::vector<Row> want = {
        {"CPU_SrcID#0_Ha#0_Chan#0_DIMM#0", 3, 0, 0},
        {"mc0/dimm1", 7, 2, 0},
        {"DIMM_B2", 0, 0, 0},
        {"DIMM_B10", 1, 0, 0},
        {"mc0/noinfo", 4, 1, 0},
        {"ROW0_A", 6, 0, 0},
        {"mc1/csrow0/ch1", 5, 0, 0},
        {"mc1/csrow1", 2, 1, 0},
        {"mc1/noinfo", 0, 5, 0},
    };
    EXPECT_EQ(rows(g.ei), want);
    EXPECT_EQ(g.ei->ei_total, 3 + 9 + 1 + 5 + 6 + 5 + 3 + 5);
    // Only the debug line of the reader.
    for (auto &[level, text] : g.msgs) EXPECT_EQ(level, KRO_MSG_DEBUG) << text;
    kro_free_ecc_info(g.ei);
}

TEST_F(Edac, EachSnapshotReadsTheTreeAgain) {
    controller(0, "0", "0");
    dimm(0, 0, "A", "1", "0");
    kro_ecc_info_t *a = kro_get_ecc_info();
    ASSERT_NE(a, nullptr);
    put("mc0/dimm0/dimm_ce_count", "5\n");
    kro_ecc_info_t *b = kro_get_ecc_info();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->ei_total, 1);
    EXPECT_EQ(b->ei_total, 5);
    kro_free_ecc_info(a);
    kro_free_ecc_info(b);
}

TEST_F(Edac, RankDirectoriesAndLongLabels) {
    controller(0, "0", "0");
    put("mc0/rank0/dimm_label", std::string(100, 'L') + "\n");
    put("mc0/rank0/dimm_ce_count", "2\n");
    put("mc0/rank0/dimm_ue_count", "0\n");
    put("mc0/rank1/dimm_ce_count", "1\n");
    Got g = get();
    ASSERT_NE(g.ei, nullptr);
    std::vector<Row> want = {{std::string(59, 'L'), 2, 0, 0}, {"mc0/rank1", 1, 0, 0},
                             {"mc0/noinfo", 0, 0, 0}};
    EXPECT_EQ(rows(g.ei), want);
    kro_free_ecc_info(g.ei);
}

// Counter files that are missing, empty, not numbers, beyond 64 bits, far
// too long or not files at all read 0; the snapshot is still made.
TEST_F(Edac, BadCounterFilesReadZero) {
    controller(0, "", "x");
    put("mc0/dimm0/dimm_ce_count", "");
    put("mc0/dimm0/dimm_ue_count", "12abc\n");
    put("mc0/dimm1/dimm_ce_count", "99999999999999999999999\n");  // beyond 64 bits
    put("mc0/dimm1/dimm_ue_count", std::string(1 << 20, '7'));     // a megabyte of digits
    put("mc0/dimm2/dimm_ue_count", "-3\n");
    fs::create_directories(mc_ / "mc0/dimm2/dimm_ce_count");       // a directory
    put("mc0/dimm3/dimm_ce_count", "18446744073709551615\n");     // the largest that fits
    fs::create_directories(mc_ / "mc0/dimm4");                     // nothing in it
    Got g = get();
    ASSERT_NE(g.ei, nullptr);
    std::vector<Row> want = {{"mc0/dimm0", 0, 0, 0}, {"mc0/dimm1", 0, 0, 0},
                             {"mc0/dimm2", 0, 0, 0}, {"mc0/dimm3", UINT64_MAX, 0, 0},
                             {"mc0/dimm4", 0, 0, 0}, {"mc0/noinfo", 0, 0, 0}};
    EXPECT_EQ(rows(g.ei), want);
    EXPECT_EQ(g.ei->ei_total, -1);  // low 32 bits of the largest count
    kro_free_ecc_info(g.ei);
}

TEST_F(Edac, ControllerWithoutModules) {
    fs::create_directories(mc_ / "mc0");
    fs::create_directories(mc_ / "mcx");  // not a controller
    put("mc7", "a file, not a controller");
    Got g = get();
    ASSERT_NE(g.ei, nullptr);
    std::vector<Row> want = {{"mc0/noinfo", 0, 0, 0}};
    EXPECT_EQ(rows(g.ei), want);
    EXPECT_EQ(g.ei->ei_total, 0);
    kro_free_ecc_info(g.ei);
}

// The tree vanishing after the machine was recognised makes a clean
// failure of the kernel statistics.
TEST_F(Edac, TreeGoneAfterRecognition) {
    controller(0, "1", "0");
    kro_free_ecc_info(kro_get_ecc_info());
    fs::remove_all(mc_ / "mc0");
    Got g = get();
    EXPECT_EQ(g.ei, nullptr);
    ASSERT_EQ(g.msgs.size(), 1u);
    EXPECT_EQ(g.msgs[0].first, KRO_MSG_ERROR);
    EXPECT_EQ(g.msgs[0].second,
              "ERROR: Internal Software Error: Failed OS call: kstat_open() \n"
              "   Potential memory or other resources problem encountered.\n"
              "   Additional Error Information: No such file or directory\n");
}

// Without EDAC the machine is what uname says, which is not served.
TEST_F(Edac, NoControllersMeansNotServed) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    Got g = get();
    EXPECT_EQ(g.ei, nullptr);
    ASSERT_EQ(g.msgs.size(), 1u);
    EXPECT_EQ(g.msgs[0].first, KRO_MSG_INFO);
    EXPECT_EQ(g.msgs[0].second,
              std::string(" Ecc error monitor support not available for ") + u.machine + " \n");
}

TEST_F(Edac, KstatCallsOnTheirOwn) {
    controller(0, "0", "0");
    dimm(0, 0, "A", "1", "2");
    vhost::Host &h = vhost::host();
    vhost::KstatCtl *kc = h.kstat_open();
    ASSERT_NE(kc, nullptr);
    EXPECT_EQ(h.kstat_lookup(kc, "mm", 2, "ecc-info"), nullptr);  // two modules: 0 and 1
    EXPECT_EQ(h.kstat_lookup(kc, "unix", 0, "ecc-mm-info"), nullptr);
    vhost::Kstat *ks = h.kstat_lookup(kc, "mm", 1, "ecc-info");
    ASSERT_NE(ks, nullptr);
    EXPECT_EQ(ks->ks_data, nullptr);  // until read
    ASSERT_EQ(h.kstat_read(kc, ks, nullptr), 0);
    ASSERT_EQ(ks->ks_data_size, 4 * vhost::KSTAT_NAMED_SIZE);
    const char *name;
    std::memcpy(&name, static_cast<char *>(ks->ks_data) + 32, sizeof name);
    EXPECT_STREQ(name, "mc0/noinfo");
    EXPECT_EQ(h.kstat_close(kc), 0);
}

// The errmon tool prints the same snapshot as a table.
TEST_F(Edac, ErrmonSnapshotPrintsTheTable) {
    controller(0, "0", "2");
    dimm(0, 0, "DIMM_A1", "3", "0");
    std::string tool = std::string(VIRADODE_BUILD_DIR) + "/tools/errmon";
    if (!fs::exists(tool)) GTEST_SKIP() << "errmon not built";
    std::string cmd = tool + " snapshot --root '" + root_.string() + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int rc = pclose(p);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("DIMM_A1"), std::string::npos) << out;
    EXPECT_NE(out.find("mc0/noinfo"), std::string::npos) << out;
    EXPECT_NE(out.find("total: 5\n"), std::string::npos) << out;

    // Not served: nothing on stdout, status 1.
    fs::remove_all(mc_ / "mc0");
    p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    out.clear();
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    rc = pclose(p);
    EXPECT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    EXPECT_EQ(out, "");
}

}  // namespace
