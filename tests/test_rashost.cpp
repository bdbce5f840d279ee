// The Linux host's fault manager: when rasdaemon's database is the error
// log, and the whole road on the real Linux host with VIRADODE_RAS_DB.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "linux_host.h"
#include "ras_fixture.h"
#include "ras_source.h"
#include "viradode.h"
#include "viradode_nvpair.h"

namespace fs = std::filesystem;

namespace {

// Every file of dir with its bytes.
std::map<std::string, std::string> dir_bytes(const std::string &dir) {
    std::map<std::string, std::string> m;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        m[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return m;
}

class RasHost : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = rasfix::temp_dir("rashost-test");
        db_ = root_ + vhost::kRasDefaultDb;
        unsetenv(vhost::kRasDbEnv);
    }
    void TearDown() override {
        unsetenv(vhost::kRasDbEnv);
        fs::remove_all(root_);
    }

    // A process under the fake /proc: its name and the files it holds open.
    void process(int pid, const std::string &comm, const std::vector<std::string> &open_files) {
        std::string dir = root_ + "/proc/" + std::to_string(pid);
        fs::create_directories(dir + "/fd");
        std::ofstream(dir + "/comm") << comm << "\n";
        int fd = 3;
        for (const std::string &f : open_files) fs::create_symlink(f, dir + "/fd/" + std::to_string(fd++));
    }

    void database() {
        fs::create_directories(fs::path(db_).parent_path());
        rasfix::create(db_, {"schema-0.6.8-debian.sql"});
    }

    std::string root_, db_;
};

}  // namespace

// The rule, case by case: rasdaemon must be recording into its database.
TEST_F(RasHost, RasdaemonIsTheFaultManagerOnlyWhileItRecords) {
    struct Case {
        const char *name;
        bool db;
        std::vector<std::pair<std::string, bool>> procs;  // name, holds the database open
        const char *env;  // nullptr: unset
        std::string want;  // "db": the default database
    };
    const std::string other = "/some/other.db";
    const std::vector<Case> cases = {
        {"nothing installed", false, {}, nullptr, ""},
        {"database left behind, rasdaemon stopped", true, {{"sshd", false}}, nullptr, ""},
        {"rasdaemon running without --record", true, {{"rasdaemon", false}}, nullptr, ""},
        {"another program holds the database", true, {{"sqlite3", true}}, nullptr, ""},
        {"a name that only begins with rasdaemon", true, {{"rasdaemonx", true}}, nullptr, ""},
        {"rasdaemon recording", true, {{"systemd", false}, {"rasdaemon", true}}, nullptr, "db"},
        {"VIRADODE_RAS_DB names another database", false, {}, "/some/other.db", other},
        {"VIRADODE_RAS_DB empty: off even while recording", true, {{"rasdaemon", true}}, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        fs::create_directories(root_ + "/proc");
        if (c.db) database();
        int pid = 100;
        for (auto &[comm, holds] : c.procs) {
            std::vector<std::string> files = {"/dev/null"};
            if (holds) files.push_back(db_);
            process(pid++, comm, files);
        }
        if (c.env != nullptr) setenv(vhost::kRasDbEnv, c.env, 1);
        else unsetenv(vhost::kRasDbEnv);
        vhost::LinuxHost h(root_);
        std::string want = c.want == "db" ? db_ : c.want;
        EXPECT_EQ(h.fm_errlog(vhost::kFmdErrlogHostPath), want.empty() ? std::string(vhost::kFmdErrlogHostPath) : want);
        EXPECT_EQ(h.file_access(vhost::kFmdDaemonPath, F_OK), want.empty() ? -1 : 0);
        char machine[32] = "";
        h.sys_info(vhost::SI_MACHINE, machine, sizeof machine);
        if (!want.empty()) {
            EXPECT_STREQ(machine, "qor4u");  // snapshots come from the fault manager
        }
    }
}

// A rasdaemon whose descriptors cannot be looked at (a service without
// CAP_SYS_PTRACE) leaves the fault manager off with a message saying why,
// not silently; a FIFO as a process's name is not waited on.
TEST_F(RasHost, RasdaemonThatCannotBeLookedAtIsSaid) {
    database();
    process(100, "rasdaemon", {db_});
    fs::create_directories(root_ + "/proc/101");
    ASSERT_EQ(mkfifo((root_ + "/proc/101/comm").c_str(), 0644), 0);
    fs::permissions(root_ + "/proc/100/fd", fs::perms::none);
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_EXIT(
        {
            // Root lists any directory: the look is made as another user.
            if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
            vhost::LinuxHost h(root_);
            vhost::set_host(&h);
            _exit(kro_is_fma_enabled() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "Fault manager not used: rasdaemon \\(process 100\\) may be recording into " + db_ +
            ", but its open files cannot be looked at \\(" + root_ +
            "/proc/100/fd: Permission denied; CAP_SYS_PTRACE is needed\\)");
}

TEST(RasLibrary, FoundBesideTheLibraryThatLoadsIt) {
    // This program holds the library's core: the build tree's fm/ one
    // level up from tests/.
    std::string lib = vhost::log_library_beside(reinterpret_cast<const void *>(&vhost::log_library_beside));
    EXPECT_EQ(fs::canonical(lib), fs::canonical(std::string(VIRADODE_BUILD_DIR) + "/fm/libfmd_log.so"));
    EXPECT_EQ(vhost::log_library_beside(nullptr), "");
    // The Linux host names that file as the one it loads for the log
    // library's system name (the messages about loading it say so), and
    // any other name as it is.
    vhost::LinuxHost h;
    EXPECT_EQ(std::string(h.dl_path(vhost::kFmdLogLibHostPath)), lib);
    const char *other = "/usr/lib/other.so";
    EXPECT_EQ(h.dl_path(other), other);
}

// The real Linux host with VIRADODE_RAS_DB: the fault manager is present,
// the log library is found with no other setting, and a snapshot counts
// the memory rows (one per memory error).
TEST(RasLinuxHost, SnapshotCountsTheMemoryRowsOfTheDatabase) {
    const std::string dir = rasfix::temp_dir("raslinux-test"), db = dir + "/ras.db";
    rasfix::create(db, {"schema-0.8.x.sql"});
    {
        rasfix::Writer w(db);
        const std::string ts = "2026-10-25 02:13:52 +0100";
        ASSERT_EQ(w.insert("mc_event", rasfix::mc_event(ts, "Corrected", 2, "DIMM_A1", 0x12345000)), SQLITE_DONE);
        // The same error as a machine check: counted once.
        ASSERT_EQ(w.insert("mce_record", rasfix::mce_record(ts, 0x8c00004000010090ull, 0x12345040, 0, 7)), SQLITE_DONE);
        ASSERT_EQ(w.insert("memory_failure_event", {{"timestamp", ts}, {"pfn", std::string("0x4242")}}), SQLITE_DONE);
        ASSERT_EQ(w.insert("aer_event", {{"timestamp", ts}, {"err_type", std::string("Corrected")}}), SQLITE_DONE);
    }
    const auto before = dir_bytes(dir);
    setenv(vhost::kRasDbEnv, db.c_str(), 1);
    EXPECT_EQ(kro_is_fma_enabled(), 1);
    kro_ecc_info_t *info = kro_get_ecc_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ei_total, 2);
    ASSERT_NE(info->ei_fma_events, nullptr);
    const char *cls = nullptr;
    EXPECT_EQ(nvlist_lookup_string(info->ei_fma_events[0], "class", &cls), 0);
    EXPECT_STREQ(cls, "ereport.cpu.edac.ce");
    EXPECT_EQ(nvlist_lookup_string(info->ei_fma_events[1], "class", &cls), 0);
    EXPECT_STREQ(cls, "ereport.cpu.mem.poison");
    EXPECT_EQ(info->ei_fma_events[2], nullptr);
    kro_free_ecc_info(info);
    // Reading changed nothing: the same bytes, no file beside.
    EXPECT_EQ(dir_bytes(dir), before);
    unsetenv(vhost::kRasDbEnv);
    fs::remove_all(dir);
}
