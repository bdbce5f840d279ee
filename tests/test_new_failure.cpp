// C++ allocations failing one by one (operator new of new_failure.cpp) at
// every entry point: each call gives its documented result, none ends the
// process.  Registration on both hosts, configuration loading, snapshots on
// both hosts, copies and differences.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "cfile_support.h"
#include "ecc_kernels.h"
#include "errmon_int.h"
#include "krotest.h"
#include "linux_host.h"
#include "new_failure.h"
#include "sim_fixture.h"
#include "viradode.h"

namespace fs = std::filesystem;
using testkit::sweep_new_failures;

namespace {

// Makes C++ allocations fail one at a time while monitors are registered, a configuration is
// loaded and snapshots are taken, copied and subtracted, and checks what each call returns. Every
// sweep hands sweep_new_failures() an action to repeat and a second function that checks and
// releases what the action left in a captured variable. The count that comes back is printed and,
// for some sweeps, must exceed a minimum. sweep_registration() and sweep_snapshots() work on
// whichever host the fixture installed, so the simulated and the Linux host go through the same
// steps.
void ignore_event(em_event_t *) {}

// The Linux host on a root prefix, with waits cut short so that a shutdown
// takes milliseconds.
class QuickLinuxHost : public vhost::LinuxHost {
public:
    using LinuxHost::LinuxHost;
    // The requested time is ignored, but a real sleep of 1 ms keeps a waiting loop from spinning.
    void sleep_ms(int64_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

// Builds a small tree of kernel log and EDAC files below a temporary directory and installs a
// Linux host rooted there, so that the tests read fixed contents instead of the machine's own.
class LinuxRoot : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "newfailXXXXXX").string();
        // mkdtemp() replaces the X characters in place, which is why it gets the string's own
        // writable buffer.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "dev");
        // A record in the form of /dev/kmsg: comma-separated fields up to the semicolon, then the
        // text. It is there before any monitor registers.
        std::ofstream(root_ / "dev/kmsg") << "6,1,0,-;old record\n";
        for (int d = 0; d < 2; ++d) {
            fs::path dimm = root_ / ("sys/devices/system/edac/mc/mc0/dimm" + std::to_string(d));
            fs::create_directories(dimm);
            std::ofstream(dimm / "dimm_label") << "CPU_SrcID#0_Ha#0_Chan#" << d << "_DIMM#0\n";
            // The addition binds tighter than <<, so dimm0 gets 3 and dimm1 gets 4.
            std::ofstream(dimm / "dimm_ce_count") << 3 + d << "\n";
            std::ofstream(dimm / "dimm_ue_count") << "0\n";
        }
        fs::path mc = root_ / "sys/devices/system/edac/mc/mc0";
        for (const char *f : {"ce_count", "ue_count", "ce_noinfo_count", "ue_noinfo_count"})
            std::ofstream(mc / f) << "0\n";
        // The host is created once the tree is complete. host_ keeps ownership, and set_host()
        // gets a plain pointer.
        host_ = std::make_unique<QuickLinuxHost>(root_.string());
        vhost::set_host(host_.get());
        krotest_capture_start();
    }
    void TearDown() override {
        krotest_capture_stop();
        // The global pointer is cleared here because host_ is destroyed with the fixture, after
        // TearDown.
        vhost::set_host(nullptr);
        std::error_code ec;
        // With an error code, remove_all() reports a file system error there instead of throwing
        // out of the teardown.
        fs::remove_all(root_, ec);
    }
    fs::path root_;
    std::unique_ptr<QuickLinuxHost> host_;
};

// Registration: an id or -1, and a monitor that registered shuts down.
int sweep_registration(int type, const std::string &conf) {
    // -2 lies outside the accepted results, so a first attempt that never assigned an id would
    // fail the check below.
    int id = -2;
    return sweep_new_failures(
        [&] {
            // Besides a keyword and a usable pattern, the options hold "[z-a]", a reversed range
            // that is not a valid expression, so the handling of a bad pattern is swept as well.
            id = kro_reg_err_monitor(type, ignore_event, KRO_EM_OPT_KEYWORD, "hardware error",
                                     KRO_EM_OPT_REGEX_KEY, "EDAC MC[0-9]+: [0-9]+ [CU]E",
                                     KRO_EM_OPT_REGEX_KEY, "[z-a]", KRO_EM_OPT_CONF_FILE, conf.c_str(),
                                     KRO_EM_OPT_INTERVAL, 1, KRO_EM_OPT_END);
        },
        [&](long n, bool) {
            EXPECT_GE(id, -1) << "allocation " << n;
            // Shutting down after each attempt keeps monitors from piling up over the sweep. With
            // -1 there is nothing to shut down.
            if (id >= 0) {
                EXPECT_EQ(kro_em_shutdown(id), 0);
            }
        });
}

// A snapshot, its copy and the difference of two: a record or null.
struct SnapshotSites {
    // How many allocations failed in each operation. A zero in dup or delta does not fail a test.
    int get, dup, delta;
};
SnapshotSites sweep_snapshots() {
    // Taken outside the sweeps, with no failure injected, because the copy and the difference need
    // a valid input.
    kro_ecc_info_t *older = kro_get_ecc_info();
    EXPECT_NE(older, nullptr);
    kro_ecc_info_t *got = nullptr;
    auto release = [&](long, bool) {
        kro_free_ecc_info(got);
        // Cleared so that the next release cannot free the same record again if an attempt leaves
        // got unassigned.
        got = nullptr;
    };
    SnapshotSites s{};
    s.get = sweep_new_failures([&] { got = kro_get_ecc_info(); }, release);
    s.dup = sweep_new_failures([&] { got = kro_dup_ecc_info(older); }, release);
    kro_ecc_info_t *newer = kro_get_ecc_info();
    EXPECT_NE(newer, nullptr);
    s.delta = sweep_new_failures([&] { got = kro_get_delta_ecc_info(older, newer); }, release);
    kro_free_ecc_info(older);
    kro_free_ecc_info(newer);
    return s;
}

class SimSweep : public testkit::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        host->set_path_present("/usr/lib/fm/fmd/fmd", false);
        host->kernel.set_machine("qor4u");
        host->kernel.set_release("5.9");
        // Two DIMMs with six different counts, so the snapshots taken on the simulated host have
        // more than one module to cover.
        ecctest::kstat_v2_kernel(host->kernel, {{"DIMM0", 1, 2, 3}, {"DIMM1", 4, 5, 6}});
    }
};

TEST_F(SimSweep, RegistrationAndConfigurationNeverAbort) {
    cftest::TempDir dir;
    std::string conf = dir.write("sweep.conf",
                                 "KEYWORDS: \"mce\", \"hardware error\"\n"
                                 "REGEX_KEY: \"DIMM[0-9]+ CE\", \"EDAC\"\n"
                                 "REGEX_KEY: \"[[:]x{3,}\"\n");
    int reg = sweep_registration(KRO_EM_ALL, conf);
    // A lower bound on the count, so that a sweep which hardly injected anything cannot pass.
    EXPECT_GT(reg, 20);

    cfkeys_t *cf = nullptr;
    int load = sweep_new_failures(
        [&] {
            // The loader gets a name allocated for it. When it returns null the name still belongs
            // to the caller and is released here; otherwise it stays with the record.
            char *name = em_strdup(conf.c_str());
            cf = get_load_cfile(name);
            if (cf == nullptr) vhost::host().mem_free(name);
        },
        [&](long, bool) {
            // Null is an accepted result, but a record that is returned has to be complete. The
            // file's two REGEX_KEY lines give two groups, the two patterns of the first line
            // sharing one.
            if (cf == nullptr) return;
            EXPECT_EQ(cftest::groups_of(cf->cf_regex_keys).size(), 2u);
            cftest::free_record(cf);
        });
    EXPECT_GT(load, 0);
    std::printf("C++ allocations failed on the simulated host: registration %d, loading %d\n", reg, load);
}

TEST_F(SimSweep, SnapshotsNeverAbort) {
    // The counts are only printed here; the checks are the ones inside the sweep.
    SnapshotSites s = sweep_snapshots();
    std::printf("C++ allocations failed on the simulated host: snapshot %d, copy %d, difference %d\n", s.get,
                s.dup, s.delta);
}

TEST_F(LinuxRoot, RegistrationNeverAborts) {
    cftest::TempDir dir;
    std::string conf = dir.write("sweep.conf", "REGEX_KEY: \"DIMM[0-9]+ CE\", \"EDAC\"\n");
    int reg = sweep_registration(KRO_EM_GEN, conf);
    EXPECT_GT(reg, 20);
    std::printf("C++ allocations failed on the Linux host: registration %d\n", reg);
}

TEST_F(LinuxRoot, SnapshotsNeverAbort) {
    SnapshotSites s = sweep_snapshots();
    // On this host taking a snapshot must hit at least one C++ allocation, or the sweep has tested
    // nothing.
    EXPECT_GT(s.get, 0);
    std::printf("C++ allocations failed on the Linux host: snapshot %d, copy %d, difference %d\n", s.get, s.dup,
                s.delta);
}

}  // namespace
