// Fault-manager integration on the simulated host: loading the log library,
// the error-log monitor thread and the memory-error events of snapshots.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eccinfo_fma.h"
#include "errmon_fma.h"
#include "errmon_int.h"
#include "fmd_log.h"
#include "new_failure.h"
#include "ras_fixture.h"
#include "sim_fixture.h"

namespace fs = std::filesystem;
using testkit::captured;
using vhost::SimFm;

namespace {

constexpr const char *kLibPath = "/usr/lib/fm/libfmd_log.so";
const std::string k6007 =
    "ERROR: Internal Software Error: Could not load (dlopen) library /usr/lib/fm/libfmd_log.so\n"
    "       Error monitoring capability may be unavailable.\n";
const std::string k6008Errmsg =
    "ERROR: Internal Software Error: Could not find symbol fmd_log_errmsg in library "
    "/usr/lib/fm/libfmd_log.so\n"
    "       Some error monitoring capability will be unavailable.\n";
const std::string k4003Prefix =
    "WARNING: software error encountered while processing /var/fm/fmd/errlog\n"
    "         Additional-Information: ";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of a list as text, in order.
Pairs pairs_of(const nvlist_t *nvl) {
    Pairs out;
    for (nvpair_t *p = nvlist_next_nvpair(nvl, nullptr); p; p = nvlist_next_nvpair(nvl, p)) {
        std::string v;
        if (nvpair_type(p) == NVP_TYPE_UINT64) {
            uint64_t u = 0;
            nvpair_value_uint64(p, &u);
            v = std::to_string(u);
        } else if (nvpair_type(p) == NVP_TYPE_STRING) {
            const char *s = nullptr;
            nvpair_value_string(p, &s);
            v = s;
        } else {
            v = "{list}";
        }
        out.emplace_back(nvpair_name(p), v);
    }
    return out;
}

// One fault-manager callback as the client saw it.
struct FmaEvent {
    int type;
    bool texts_null;
    int32_t total;
    bool one_slot;  // slot 0 holds a list and slot 1 is NULL
    Pairs pairs;
};

std::mutex g_lock;
std::vector<FmaEvent> g_events;
std::atomic<int> g_stop_after{0};  // ev_stop on this callback (1-based), 0: never

void on_event(em_event_t *ev) {
    FmaEvent e{ev->ev_type,
               ev->ev_cfname == nullptr && ev->ev_msg == nullptr && ev->ev_key == nullptr,
               -1, false, {}};
    if (kro_ecc_info_t *info = ev->ev_ecc_info) {
        e.total = info->ei_total;
        e.one_slot = info->ei_fma_events != nullptr && info->ei_fma_events[0] != nullptr &&
                     info->ei_fma_events[1] == nullptr;
        if (e.one_slot) e.pairs = pairs_of(info->ei_fma_events[0]);
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_events.push_back(e);
    if (g_stop_after.load() == static_cast<int>(g_events.size())) ev->ev_stop = 1;
}

std::vector<FmaEvent> events() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_events;
}

std::vector<std::string> classes(const std::vector<FmaEvent> &evs) {
    std::vector<std::string> out;
    for (auto &e : evs)
        for (auto &[k, v] : e.pairs)
            if (k == "class") out.push_back(v);
    return out;
}

// The bound is generous: a loaded machine (sanitizer builds in parallel) may
// keep a thread from running for seconds; a passing test never waits it out.
template <class Pred>
bool wait_real(Pred pred, int timeout_ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Callers of one load that announce themselves; the load (in one of them)
// goes on only once every other one is asleep in the kernel, that is blocked
// inside the call it was about to make, so each test is sure to have hit the
// window it is about.
class Callers {
public:
    explicit Callers(int n) : n_(n) {}
    void announce() {
        std::lock_guard<std::mutex> g(lock_);
        tids_.push_back(gettid());
    }
    // In the load: wait until the others are blocked.
    void wait_others_blocked() {
        pid_t self = gettid();
        hit_ = wait_real([&] {
            std::lock_guard<std::mutex> g(lock_);
            if (static_cast<int>(tids_.size()) < n_) return false;
            for (pid_t t : tids_)
                if (t != self && !asleep(t)) return false;
            return true;
        });
    }
    bool window_hit() const { return hit_; }

private:
    static bool asleep(pid_t tid) {
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t p = stat.rfind(") ");
        return p != std::string::npos && p + 2 < stat.size() && (stat[p + 2] == 'S' || stat[p + 2] == 'D');
    }
    const int n_;
    std::mutex lock_;
    std::vector<pid_t> tids_;
    std::atomic<bool> hit_{false};
};

int count_level_prefix(int level, const std::string &prefix) {
    int n = 0;
    for (auto &m : captured()) n += m.level == level && m.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Run SQL on a database through a connection of the test's own.
void sqlite(const std::string &path, const std::string &stmt) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, stmt.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
}

// Our log with its ids in a plain column and an index on them whose pages
// hold the ids in the other order than the one the schema declares: a
// damaged index, as the engine reads it (the ids it yields step back).
void damage_index(const std::string &log) {
    sqlite(log, "CREATE TABLE r2 AS SELECT * FROM records; DROP TABLE records; "
                "CREATE TABLE records (id INTEGER, class TEXT, sec INTEGER, nsec INTEGER, nvl BLOB); "
                "INSERT INTO records SELECT * FROM r2; DROP TABLE r2; "
                "CREATE INDEX records_id ON records(id DESC); PRAGMA writable_schema = ON; "
                "UPDATE sqlite_master SET sql = 'CREATE INDEX records_id ON records(id)' "
                "WHERE name = 'records_id'");
}

// A copy of log at crashed, with the state of a writer that died inside
// its transaction: changed pages in the file and a hot journal beside it.
void crash_in_transaction(const std::string &log, const std::string &crashed) {
    fs::copy_file(log, crashed, fs::copy_options::overwrite_existing);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sqlite3 *db = nullptr;
        if (sqlite3_open(crashed.c_str(), &db) != SQLITE_OK) _exit(1);
        int rc = sqlite3_exec(db,
                              "PRAGMA cache_size = 2; BEGIN; "
                              "INSERT INTO records (class, sec, nsec, nvl) "
                              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                              "SELECT 'ereport.cpu.lost', 1, 2, randomblob(300) FROM c",
                              nullptr, nullptr, nullptr);
        _exit(rc == SQLITE_OK ? 0 : 2);  // no commit, no rollback
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(fs::exists(crashed + "-journal"));
}

class FmaTest : public testkit::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        char tmpl[] = "/tmp/fma-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = dir_ + "/errlog";
        host->kernel.set_machine("qor4u");
        host->kernel.set_release("5.9");
    }
    void TearDown() override {
        fs::remove_all(dir_);
        SimTest::TearDown();
    }

    // The fault manager with the log library of the build and the test's log.
    void install() { vhost::sim_fm_install(*host, FMDLOG_LIB, log_); }

    // Append one report: "class", then the given pairs (digits: integers).
    void append(const std::string &cls, const Pairs &extra = {}, uint64_t sec = 1700000100,
                uint64_t nsec = 250) {
        nvlist_t *nvl = nullptr;
        ASSERT_EQ(nvlist_alloc(&nvl, 0, 0), 0);
        nvlist_add_string(nvl, "class", cls.c_str());
        for (auto &[k, v] : extra) {
            bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
            if (digits) nvlist_add_uint64(nvl, k.c_str(), std::strtoull(v.c_str(), nullptr, 10));
            else nvlist_add_string(nvl, k.c_str(), v.c_str());
        }
        int rc = fmd_log_append(log_.c_str(), cls.c_str(), sec, nsec, nvl);
        nvlist_free(nvl);
        ASSERT_EQ(rc, 0) << fmd_log_errmsg(nullptr, rc);
    }

    // The same into another log.
    void append_to(const std::string &path, const std::string &cls, const Pairs &extra = {}) {
        std::string keep = log_;
        log_ = path;
        append(cls, extra);
        log_ = keep;
    }

    std::string dir_, log_;
};

}  // namespace

// ------------------------------------------------------------- loading

TEST_F(FmaTest, LoadWithoutFaultManagerDoesNothing) {
    vhost::sim_fm_set_present(*host, false);
    host->fm.map_library(kLibPath, FMDLOG_LIB);  // would load, but is not asked
    EXPECT_EQ(kro_em_dlopen_fma_api(), 0);
    EXPECT_EQ(kro_em_dlopen_fma_api(), 0);
    EXPECT_EQ(host->fm.dl_open_count(), 0);
    EXPECT_TRUE(captured().empty());
    EXPECT_EQ(fmd_log_open_ptr, nullptr);
}

// The log library missing, or a file that is not a shared object.
class FmaUnloadable : public FmaTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FmaUnloadable, ReportedOnceAndRefusedEverAfter) {
    vhost::sim_fm_set_present(*host, true);
    if (GetParam()) {
        const std::string not_elf = dir_ + "/not-elf.so";
        std::ofstream(not_elf) << "#!/bin/sh\necho this is no shared object\n";
        host->fm.map_library(kLibPath, not_elf);
    }
    EXPECT_EQ(kro_em_dlopen_fma_api(), 0);
    EXPECT_EQ(kro_em_dlopen_fma_api(), 0);
    EXPECT_EQ(host->fm.dl_open_count(), 1);
    auto m = captured();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].level, KRO_MSG_ERROR);
    EXPECT_EQ(m[0].text, k6007);
    EXPECT_TRUE(host->fm.dl_sym_names().empty());
    EXPECT_EQ(fmd_log_open_ptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(MissingOrNotElf, FmaUnloadable, ::testing::Bool());

// A host that keeps its log library elsewhere than the name the library
// asks for (Linux: beside the library): messages 6007 and 6008 name the
// file that was tried.
class FmaPlace : public FmaTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FmaPlace, MessagesNameTheFileTheHostTried) {
    const std::string place = dir_ + "/lib/fm/libfmd_log.so";
    vhost::sim_fm_set_present(*host, true);
    host->fm.set_library_place(place);
    const bool missing_symbol = GetParam();
    if (missing_symbol) host->fm.map_library(kLibPath, FMDLOG_NOERRMSG_LIB);
    EXPECT_EQ(kro_em_dlopen_fma_api(), 0);
    ASSERT_EQ(captured().size(), 1u);
    EXPECT_EQ(captured()[0].text,
              missing_symbol ? "ERROR: Internal Software Error: Could not find symbol fmd_log_errmsg in library " +
                                   place + "\n       Some error monitoring capability will be unavailable.\n"
                             : "ERROR: Internal Software Error: Could not load (dlopen) library " + place +
                                   "\n       Error monitoring capability may be unavailable.\n");
}

INSTANTIATE_TEST_SUITE_P(MissingOrWithoutEntryPoint, FmaPlace, ::testing::Bool());

TEST_F(FmaTest, MissingEntryPointIsNamedAndLaterOnesAreNotLookedUp) {
    vhost::sim_fm_set_present(*host, true);
    host->fm.map_library(kLibPath, FMDLOG_NOERRMSG_LIB);
    EXPECT_EQ(kro_em_dlopen_fma_api(), 0);
    EXPECT_EQ(kro_em_dlopen_fma_api(), 0);
    ASSERT_EQ(captured().size(), 1u);
    EXPECT_EQ(captured()[0].level, KRO_MSG_ERROR);
    EXPECT_EQ(captured()[0].text, k6008Errmsg);
    EXPECT_EQ(host->fm.dl_sym_names(),
              (std::vector<std::string>{"fmd_log_open", "fmd_log_close", "fmd_log_errmsg"}));
    EXPECT_EQ(host->fm.dl_open_count(), 1);
    EXPECT_EQ(host->fm.dl_close_count(), 1);
    // Nothing points into the unloaded library.
    EXPECT_EQ(fmd_log_open_ptr, nullptr);
    EXPECT_EQ(fmd_log_close_ptr, nullptr);
    EXPECT_EQ(fmd_log_errmsg_ptr, nullptr);
}

TEST_F(FmaTest, LoadSucceedsOnceForEveryConcurrentCaller) {
    install();
    // Callers keep arriving while the one attempt is still loading.
    constexpr int kThreads = 16;
    Callers callers(kThreads);
    host->fm.set_dl_open_hook([&] { callers.wait_others_blocked(); });
    std::atomic<int> ones{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i)
        ts.emplace_back([&] {
            callers.announce();
            if (kro_em_dlopen_fma_api() == 1) ++ones;
        });
    for (auto &t : ts) t.join();
    EXPECT_TRUE(callers.window_hit()) << "the other callers never waited for the load";
    EXPECT_EQ(ones.load(), kThreads);
    EXPECT_EQ(kro_em_dlopen_fma_api(), 1);
    EXPECT_EQ(host->fm.dl_open_count(), 1);
    EXPECT_EQ(host->fm.dl_close_count(), 0);
    EXPECT_TRUE(captured().empty());
    EXPECT_NE(fmd_log_open_ptr, nullptr);
    EXPECT_NE(fmd_log_close_ptr, nullptr);
    EXPECT_NE(fmd_log_errmsg_ptr, nullptr);
    EXPECT_NE(fmd_log_errno_ptr, nullptr);
    EXPECT_NE(fmd_log_xiter_ptr, nullptr);
}

TEST_F(FmaTest, ConcurrentCallersAllSeeTheFailedAttempt) {
    vhost::sim_fm_set_present(*host, true);
    Callers callers(8);
    host->fm.set_dl_open_hook([&] { callers.wait_others_blocked(); });
    std::atomic<int> zeros{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            callers.announce();
            zeros += kro_em_dlopen_fma_api() == 0 ? 1 : 0;
        });
    for (auto &t : ts) t.join();
    EXPECT_TRUE(callers.window_hit()) << "the other callers never waited for the attempt";
    EXPECT_EQ(zeros.load(), 8);
    EXPECT_EQ(host->fm.dl_open_count(), 1);
    EXPECT_EQ(testkit::count_text(k6007), 1);
}

TEST_F(FmaTest, LogOperationWarning) {
    kro_em_warn_fmd_logop_fail(nullptr);
    kro_em_warn_fmd_logop_fail("error log is locked by a writer");
    kro_em_warn_fmd_logop_fail(std::string(2000, 'x').c_str());
    auto m = captured();
    ASSERT_EQ(m.size(), 3u);
    for (auto &x : m) EXPECT_EQ(x.level, KRO_MSG_WARNING);
    EXPECT_EQ(m[0].text, k4003Prefix + "\n");
    EXPECT_EQ(m[1].text, k4003Prefix + "error log is locked by a writer\n");
    EXPECT_EQ(m[2].text.size(), 1023u);
    EXPECT_EQ(m[2].text, k4003Prefix + std::string(1023 - k4003Prefix.size(), 'x'));
}

// --------------------------------------------------- memory-error classes

TEST_F(FmaTest, SimulatedOpenForgetsTheLibraryOnceClosed) {
    install();
    append("ereport.cpu.corvane-A.ce");
    using OpenFn = fmd_log_t *(*)(int, const char *, int *);
    auto open_log = [](void *sym) {
        int err = 0;
        fmd_log_t *lp = reinterpret_cast<OpenFn>(sym)(1, SimFm::kErrlogPath, &err);
        if (lp != nullptr) fmd_log_close(lp);
        return err;
    };
    void *h = host->fm.dl_open(kLibPath, RTLD_LAZY);
    ASSERT_NE(h, nullptr);
    void *sym = host->fm.dl_sym(h, "fmd_log_open");
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(open_log(sym), 0);  // the test's log, through the real library
    EXPECT_EQ(host->fm.dl_close(h), 0);
    EXPECT_EQ(open_log(sym), ENOSYS);  // nothing left to call into

    // Loaded again, it serves again.
    void *h2 = host->fm.dl_open(kLibPath, RTLD_LAZY);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(host->fm.dl_sym(h2, "fmd_log_open"), sym);
    EXPECT_EQ(open_log(sym), 0);
    host->fm.dl_close(h2);
}

TEST(FmaClasses, ExactWholeCaseSensitiveNames) {
    struct {
        const char *cls;
        int want;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"ereport.cpu.corvane-A.ce", 1},      // first entry
        {"ereport.cpu.corvane-M2.fbu", 1},    // last entry
        {"ereport.cpu.brevix-K.ue-mem", 1},
        {"ereport.asic.mac.ptrl-cmpe", 1},
        {"ereport.cpu.corvane-M1.invalid", 1},
        {"ereport.cpu.corvane-M1.ce", 0},     // not listed
        {"ereport.cpu.corvane-A.cex", 0},     // further characters
        {"ereport.cpu.corvane-A.c", 0},       // a prefix of an entry
        {"EREPORT.CPU.CORVANE-A.CE", 0},      // another letter case
        {"ereport.cpu.Corvane-A.ce", 0},
        {"ereport.cpu.corvane-*.ce", 0},      // no pattern meaning
        {" ereport.cpu.corvane-A.ce", 0},
    };
    for (auto &c : cases) EXPECT_EQ(kro_is_fma_mem_error_class(c.cls), c.want) << (c.cls ? c.cls : "NULL");
}

// ------------------------------------------- collecting memory events

namespace {

// A bare snapshot record, as the snapshot functions make one.
kro_ecc_info_t *bare_info() {
    auto *info = static_cast<kro_ecc_info_t *>(vhost::host().mem_calloc(1, sizeof(kro_ecc_info_t)));
    info->ei_is_qor4u = 1;
    info->ei_os_num = 9;
    info->ei_version = 2;
    return info;
}

void free_info(kro_ecc_info_t *info) {
    if (info->ei_fma_events != nullptr) {
        for (nvlist_t **e = info->ei_fma_events; *e != nullptr; ++e) nvlist_free(*e);
        vhost::host().mem_free(info->ei_fma_events);
    }
    vhost::host().mem_free(info);
}

std::vector<Pairs> event_pairs(const kro_ecc_info_t *info) {
    std::vector<Pairs> out;
    if (info->ei_fma_events == nullptr) return out;
    for (int i = 0; i < info->ei_total; ++i) {
        EXPECT_NE(info->ei_fma_events[i], nullptr);
        if (info->ei_fma_events[i] == nullptr) break;
        out.push_back(pairs_of(info->ei_fma_events[i]));
    }
    EXPECT_EQ(info->ei_fma_events[info->ei_total], nullptr);
    return out;
}

}  // namespace

TEST_F(FmaTest, SnapshotSourceKeepsTheTableClassesInLogOrder) {
    install();
    append("ereport.io.pci.x");
    append("list.suspect");
    kro_ecc_info_t *info = bare_info();
    EXPECT_EQ(read_fma_ecc(info), 0);
    EXPECT_EQ(info->ei_fma_events, nullptr);  // no memory-error event
    EXPECT_EQ(info->ei_total, 0);
    free_info(info);

    append("ereport.cpu.corvane-A.ce", {{"unit", "dimm0"}}, 10, 1);
    append("ereport.cpu.corvane-A.cex", {}, 11, 0);
    append("ereport.cpu.corvane-A.ue", {{"unit", "dimm1"}}, 12, 2);
    append("EREPORT.ASIC.MAC.PTRL-CE", {}, 13, 0);
    append("ereport.asic.mac.ptrl-ce", {{"unit", "mac3"}}, 14, 3);
    append("ereport.cpu.corvane-M1.ce", {}, 15, 0);

    std::vector<Pairs> want = {
        {{"class", "ereport.cpu.corvane-A.ce"}, {"unit", "dimm0"},
         {"viradode_fma_todsec", "10"}, {"viradode_fma_todnsec", "1"}},
        {{"class", "ereport.cpu.corvane-A.ue"}, {"unit", "dimm1"},
         {"viradode_fma_todsec", "12"}, {"viradode_fma_todnsec", "2"}},
        {{"class", "ereport.asic.mac.ptrl-ce"}, {"unit", "mac3"},
         {"viradode_fma_todsec", "14"}, {"viradode_fma_todnsec", "3"}},
    };
    // Each read takes the whole log afresh: two reads of an unchanged log
    // are equal.
    for (int round = 0; round < 2; ++round) {
        kro_ecc_info_t *s = bare_info();
        ASSERT_EQ(read_fma_ecc(s), 0);
        EXPECT_EQ(s->ei_total, 3);
        EXPECT_EQ(event_pairs(s), want);
        EXPECT_EQ(s->ei_qor4m_tab, nullptr);
        EXPECT_EQ(s->ei_nent, 0u);
        free_info(s);
    }
    EXPECT_TRUE(captured().empty());
    EXPECT_EQ(read_fma_ecc(nullptr), -1);
}

TEST_F(FmaTest, ALoadThatRunsOutOfMemoryFailsOnceForEveryCaller) {
    install();
    testkit::fail_new_at(1);
    int first = kro_em_dlopen_fma_api();
    bool failed = testkit::new_failed();
    testkit::fail_new_at(0);
    ASSERT_TRUE(failed) << "the load made no C++ allocation";
    EXPECT_EQ(first, 0);
    EXPECT_EQ(kro_em_dlopen_fma_api(), 0);  // one attempt per process, not stuck
}

TEST_F(FmaTest, EventCollectionNeverAbortsWhenCppAllocationsFail) {
    install();
    append("ereport.cpu.corvane-A.ce", {{"unit", "dimm0"}}, 10, 1);
    append("ereport.io.pci.x");
    append("ereport.cpu.corvane-A.ue", {{"unit", "dimm1"}}, 12, 2);
    // The log library is loaded once per process: loaded here, so that
    // every pass below collects.
    ASSERT_EQ(kro_em_dlopen_fma_api(), 1);
    kro_ecc_info_t *got = nullptr;
    int sites = testkit::sweep_new_failures([&] { got = kro_get_ecc_info(); },
                                            [&](long n, bool failed) {
                                                if (!failed) {
                                                    ASSERT_NE(got, nullptr);
                                                    EXPECT_EQ(got->ei_total, 2);
                                                }
                                                if (got != nullptr) {
                                                    EXPECT_LE(got->ei_total, 2) << n;
                                                }
                                                kro_free_ecc_info(got);
                                                got = nullptr;
                                            });
    EXPECT_GT(sites, 0);
    std::printf("C++ allocations failed in event collection: %d\n", sites);
}

TEST_F(FmaTest, SnapshotSourceWithoutFaultManager) {
    {
        kro_ecc_info_t *info = bare_info();
        EXPECT_EQ(read_fma_ecc(info), -1);
        EXPECT_TRUE(captured().empty());
        free_info(info);
    }
}

TEST_F(FmaTest, SnapshotSourceWithoutALog) {
    install();
    host->fm.set_errlog(dir_ + "/missing");
    kro_ecc_info_t *info = bare_info();
    EXPECT_EQ(read_fma_ecc(info), -1);
    EXPECT_EQ(info->ei_fma_events, nullptr);
    auto m = captured();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].level, KRO_MSG_WARNING);
    EXPECT_EQ(m[0].text.rfind(k4003Prefix, 0), 0u);
    EXPECT_NE(m[0].text.find("No such file"), std::string::npos) << m[0].text;
    free_info(info);
}

TEST_F(FmaTest, GrowthFailureKeepsTheEventsGatheredSoFar) {
    fmlog_rec_t rec{};
    nvlist_t *nvl = nullptr;
    ASSERT_EQ(nvlist_alloc(&nvl, 0, 0), 0);
    nvlist_add_string(nvl, "class", "ereport.cpu.corvane-B.ce");
    rec.fr_nvl = nvl;
    rec.fr_class = "ereport.cpu.corvane-B.ce";
    rec.fr_sec = 5;
    rec.fr_nsec = 6;

    kro_ecc_info_t *info = bare_info();
    EXPECT_EQ(update_fma_ei(nullptr, &rec, info), 0);
    ASSERT_EQ(info->ei_total, 1);
    nvlist_t **before = info->ei_fma_events;

    host->fail_alloc_at(1);  // the next growth
    EXPECT_EQ(update_fma_ei(nullptr, &rec, info), -1);
    EXPECT_EQ(info->ei_total, 1);
    EXPECT_EQ(info->ei_fma_events, before);
    EXPECT_EQ(event_pairs(info).size(), 1u);
    ASSERT_EQ(captured().size(), 1u);
    EXPECT_EQ(captured()[0].level, KRO_MSG_ERROR);
    EXPECT_EQ(captured()[0].text.rfind("ERROR: Internal Software Error: Failed OS call: malloc()\n"
                                       "   Potential memory or other resources problem encountered.\n"
                                       "   Additional Error Information: ", 0), 0u)
        << captured()[0].text;

    // A list that cannot be copied is left out; the NULL slot stays.
    nvpair_test_fail_alloc_at(1);
    EXPECT_EQ(update_fma_ei(nullptr, &rec, info), 0);
    nvpair_test_fail_alloc_at(0);
    EXPECT_EQ(info->ei_total, 1);
    EXPECT_EQ(info->ei_fma_events[1], nullptr);

    // Classes outside the table and missing arguments change nothing.
    rec.fr_class = "ereport.cpu.corvane-B.cex";
    EXPECT_EQ(update_fma_ei(nullptr, &rec, info), 0);
    EXPECT_EQ(update_fma_ei(nullptr, nullptr, info), 0);
    EXPECT_EQ(update_fma_ei(nullptr, &rec, nullptr), 0);
    EXPECT_EQ(info->ei_total, 1);
    free_info(info);
    nvlist_free(nvl);
}

TEST_F(FmaTest, FailedSnapshotArrayOrPassLeavesNothingAttached) {
    install();
    for (int i = 0; i < 3; ++i) append("ereport.cpu.corvane-C.ce", {{"n", std::to_string(i)}});
    ASSERT_EQ(kro_em_dlopen_fma_api(), 1);
    kro_ecc_info_t *info = bare_info();
    long live = host->live_allocs();
    host->fail_alloc_at(1);  // the event array of the snapshot
    EXPECT_EQ(read_fma_ecc(info), -1);
    EXPECT_EQ(info->ei_fma_events, nullptr);
    EXPECT_EQ(info->ei_total, 0);
    EXPECT_EQ(host->live_allocs(), live);
    EXPECT_EQ(count_level_prefix(KRO_MSG_ERROR, "ERROR: Internal Software Error: Failed OS call: malloc()"), 1);

    // The next snapshot has all three; a damaged log then fails with the
    // warning and nothing attached, and a repaired one is read again.
    ASSERT_EQ(read_fma_ecc(info), 0);
    EXPECT_EQ(info->ei_total, 3);
    free_info(info);
    info = bare_info();
    sqlite(log_, "CREATE TABLE r2 AS SELECT * FROM records; DROP TABLE records; "
                 "CREATE TABLE records (id REAL, class TEXT, sec INTEGER, nsec INTEGER, nvl BLOB); "
                 "INSERT INTO records SELECT id + 0.5, class, sec, nsec, nvl FROM r2");
    EXPECT_EQ(read_fma_ecc(info), -1);
    EXPECT_EQ(info->ei_fma_events, nullptr);
    EXPECT_EQ(info->ei_total, 0);
    EXPECT_EQ(count_level_prefix(KRO_MSG_WARNING, k4003Prefix), 1);
    free_info(info);
}

// Needs the snapshot functions: kro_get_ecc_info takes its events from the
// fault manager's log on a "qor4u" machine where it is installed.
TEST_F(FmaTest, GetEccInfoTakesTheLogsMemoryEvents) {
    install();
    append("ereport.cpu.corvane-D.due", {}, 20, 1);
    append("ereport.io.pci.x", {}, 21, 0);
    kro_ecc_info_t *info = kro_get_ecc_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ei_total, 1);
    std::vector<Pairs> want = {{{"class", "ereport.cpu.corvane-D.due"},
                                {"viradode_fma_todsec", "20"},
                                {"viradode_fma_todnsec", "1"}}};
    EXPECT_EQ(event_pairs(info), want);
    kro_free_ecc_info(info);
}

// ------------------------------------------------ the error-log monitor

namespace {

// A monitor of type KRO_EM_ECC on the fault manager, driven pass by pass
// with the simulated clock in manual mode.  Needs the snapshot functions.
class FmaMonitor : public FmaTest {
protected:
    void SetUp() override {
        FmaTest::SetUp();
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_events.clear();
        }
        g_stop_after = 0;
        install();
        // The fault manager keeps its log from its first start on.
        append("ereport.fm.fmd.started");
        host->clock.set_manual(true);
    }
    void TearDown() override {
        host->clock.set_manual(false);
        if (id_ >= 0) {
            EXPECT_EQ(kro_em_shutdown(id_), 0);
        }
        FmaTest::TearDown();
    }

    // Register and wait until the first pass is done (the thread sleeps).
    void start(int interval = 0) {
        const int64_t before = host->clock.slept_ms();
        id_ = interval > 0 ? kro_reg_err_monitor(KRO_EM_ECC, on_event, KRO_EM_OPT_INTERVAL, interval,
                                                 KRO_EM_OPT_END)
                           : kro_reg_err_monitor(KRO_EM_ECC, on_event, KRO_EM_OPT_END);
        ASSERT_GE(id_, 0);
        uo_ = em_monitor(id_);
        ASSERT_NE(uo_, nullptr);
        interval_ms_ = em_interval_ms(uo_);
        ASSERT_TRUE(wait_real([&] { return host->clock.slept_ms() >= before + interval_ms_ || !running(); }));
    }

    bool running() { return uo_->uo_fma_running.load() != 0; }

    // Let one interval pass; wait until the thread is asleep again or ended.
    void pass() {
        int64_t slept = host->clock.slept_ms();
        host->clock.advance(interval_ms_);
        ASSERT_TRUE(wait_real([&] { return host->clock.slept_ms() > slept || !running(); }));
    }

    // Passes until pred holds (a back-off takes several intervals).
    template <class Pred>
    bool pass_until(Pred pred, int passes = 20) {
        for (int i = 0; i < passes && !pred(); ++i) pass();
        return pred();
    }

    int id_ = -1;
    uopts_t *uo_ = nullptr;
    int64_t interval_ms_ = 0;
};

}  // namespace

TEST_F(FmaMonitor, ReportsOnlyWhatIsAddedAfterStart) {
    append("ereport.cpu.corvane-A.ce", {{"old", "1"}});
    append("ereport.asic.mac.mi-ce", {{"old", "2"}});
    start();
    EXPECT_EQ(interval_ms_, 4000);
    EXPECT_EQ(host->clock.slept_ms(), 4000);  // one sleep of the default interval
    pass();
    EXPECT_TRUE(events().empty());  // what the log held at start is never reported

    append("ereport.cpu.corvane-A.ce", {{"cpu", "3"}, {"unit", "dimm7"}}, 1700000123, 456789);
    pass();
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].type, KRO_EM_ECC);
    EXPECT_TRUE(evs[0].texts_null);
    EXPECT_EQ(evs[0].total, 1);
    EXPECT_TRUE(evs[0].one_slot);
    EXPECT_EQ(evs[0].pairs, (Pairs{{"class", "ereport.cpu.corvane-A.ce"},
                                   {"cpu", "3"},
                                   {"unit", "dimm7"},
                                   {"viradode_fma_todsec", "1700000123"},
                                   {"viradode_fma_todnsec", "456789"}}));
    pass();
    EXPECT_EQ(events().size(), 1u);  // reported once
    EXPECT_TRUE(running());
    EXPECT_TRUE(captured().empty());
}

TEST_F(FmaMonitor, ReportsProcessorAsicAndIoClassesInLogOrder) {
    start(1);
    EXPECT_EQ(interval_ms_, 1000);
    for (const char *cls : {"ereport.cpu.corvane-A.ce", "ereport.fm.fmd.log_err", "list.suspect",
                            "ereport.asic.mac.mi-ce", "ereport.cpu", "ereport.iox.pci",
                            "Ereport.cpu.x", "ereport.io.pci.fabric", "ereport.cpu.", "ereport.asic"})
        append(cls);
    pass();
    EXPECT_EQ(classes(events()), (std::vector<std::string>{"ereport.cpu.corvane-A.ce",
                                                           "ereport.asic.mac.mi-ce",
                                                           "ereport.io.pci.fabric", "ereport.cpu."}));
    EXPECT_EQ(host->clock.slept_ms(), 2000);  // both passes one second apart
}

TEST_F(FmaMonitor, StopRequestStillReportsTheRestOfThePass) {
    start();
    g_stop_after = 1;
    for (int i = 0; i < 3; ++i) append("ereport.cpu.corvane-B.ue", {{"n", std::to_string(i)}});
    int64_t slept = host->clock.slept_ms();
    pass();
    ASSERT_TRUE(wait_real([&] { return !running(); }));
    auto evs = events();
    ASSERT_EQ(evs.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(evs[static_cast<size_t>(i)].pairs.at(1).second, std::to_string(i));
    EXPECT_EQ(uo_->uo_stop.load(), 1);
    EXPECT_EQ(host->clock.slept_ms(), slept);  // ended without sleeping again
}

TEST_F(FmaMonitor, ReportAppendedRightAfterRegistrationIsReported) {
    id_ = kro_reg_err_monitor(KRO_EM_ECC, on_event, KRO_EM_OPT_INTERVAL, 1, KRO_EM_OPT_END);
    ASSERT_GE(id_, 0);
    // Before the thread has made any pass.
    append("ereport.cpu.corvane-A.ce", {{"n", "1"}});
    uo_ = em_monitor(id_);
    interval_ms_ = em_interval_ms(uo_);
    ASSERT_TRUE(wait_real([&] { return host->clock.slept_ms() >= interval_ms_; }));
    pass();
    EXPECT_EQ(classes(events()), std::vector<std::string>{"ereport.cpu.corvane-A.ce"});
}

// Damage of every kind: warned about once, the monitor keeps watching, and
// a log put in place of the damaged one is read from its start.
TEST_F(FmaMonitor, DamagedLogWarnsOnceAndAReplacementIsRead) {
    const std::vector<std::pair<std::string, std::function<void(const std::string &)>>> damage = {
        {"corrupted page", [](const std::string &log) {
             std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
             f.write("garbage garbage garbage garbage!", 32);
         }},
        {"REAL ids", [](const std::string &log) {
             sqlite(log, "CREATE TABLE r2 AS SELECT * FROM records; DROP TABLE records; "
                         "CREATE TABLE records (id REAL, class TEXT, sec INTEGER, nsec INTEGER, nvl BLOB); "
                         "INSERT INTO records SELECT id + 0.5, class, sec, nsec, nvl FROM r2");
         }},
        {"duplicated id", [](const std::string &log) {
             sqlite(log, "CREATE TABLE r2 AS SELECT * FROM records; DROP TABLE records; "
                         "CREATE TABLE records (id INTEGER, class TEXT, sec INTEGER, nsec INTEGER, nvl BLOB); "
                         "INSERT INTO records SELECT * FROM r2; INSERT INTO records SELECT * FROM r2; "
                         "INSERT INTO records SELECT id + 100, class, sec, nsec, nvl FROM r2");
         }},
        {"damaged index", [](const std::string &log) { damage_index(log); }},
    };
    for (const auto &[name, spoil] : damage) {
        SCOPED_TRACE(name);
        fs::remove(log_);
        append("ereport.fm.fmd.started");
        int warned = count_level_prefix(KRO_MSG_WARNING, k4003Prefix);
        start(1);
        append("ereport.cpu.corvane-A.ce", {{"n", "1"}});
        append("ereport.cpu.corvane-A.ce", {{"n", "2"}});
        spoil(log_);
        for (int i = 0; i < 12; ++i) pass();
        EXPECT_TRUE(running());
        EXPECT_EQ(count_level_prefix(KRO_MSG_WARNING, k4003Prefix), warned + 1);
        EXPECT_TRUE(events().empty());

        // A new log in its place.
        const std::string fresh = dir_ + "/fresh";
        append_to(fresh, "ereport.cpu.corvane-B.ue", {{"n", "9"}});
        fs::rename(fresh, log_);
        ASSERT_TRUE(pass_until([&] { return !events().empty(); }));
        EXPECT_EQ(classes(events()).back(), "ereport.cpu.corvane-B.ue");
        EXPECT_TRUE(running());
        host->clock.set_manual(false);  // shutdown waits on the clock
        EXPECT_EQ(kro_em_shutdown(id_), 0);
        host->clock.set_manual(true);
        id_ = -1;
        std::lock_guard<std::mutex> g(g_lock);
        g_events.clear();
    }
}

TEST_F(FmaMonitor, ReportOnAnUnservedMachineWarnsAndGoesOn) {
    host->kernel.set_machine("x86_64");
    start();
    append("ereport.cpu.corvane-A.ce");
    append("ereport.cpu.corvane-A.ue");
    pass();
    pass();
    EXPECT_TRUE(running());
    EXPECT_TRUE(events().empty());
    EXPECT_GE(testkit::count_text(" Ecc error monitor support not available for x86_64 \n"), 1);
    EXPECT_EQ(count_level_prefix(KRO_MSG_WARNING, k4003Prefix), 1);
}

TEST_F(FmaMonitor, LogMissingAtStartIsReadFromItsStartOnceItAppears) {
    host->fm.set_errlog(dir_ + "/missing");
    start();
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_TRUE(running());
    EXPECT_EQ(count_level_prefix(KRO_MSG_WARNING, k4003Prefix), 1);
    log_ = dir_ + "/missing";
    append("ereport.cpu.corvane-A.ce", {{"n", "1"}});
    ASSERT_TRUE(pass_until([&] { return !events().empty(); }));
    EXPECT_EQ(classes(events()), std::vector<std::string>{"ereport.cpu.corvane-A.ce"});
}

// A writer that crashed inside a transaction leaves a hot journal; the
// monitor leaves it to the writer (no reader rolls a journal back), warns,
// and goes on reporting once the writer's next append has rolled it back.
TEST_F(FmaMonitor, HotJournalOfACrashedWriterDoesNotEndTheMonitor) {
    const std::string crashed = dir_ + "/crashed";
    crash_in_transaction(log_, crashed);
    start(1);
    // The crash, in place: the half-written log and its hot journal.
    fs::copy_file(crashed, log_, fs::copy_options::overwrite_existing);
    fs::copy_file(crashed + "-journal", log_ + "-journal");
    pass();
    append("ereport.cpu.corvane-A.ce", {{"n", "1"}});
    ASSERT_TRUE(pass_until([&] { return !events().empty(); }));
    EXPECT_EQ(classes(events()), std::vector<std::string>{"ereport.cpu.corvane-A.ce"});
    EXPECT_TRUE(running());
}

// ------------------------------------------- rasdaemon's database as the log

namespace {

constexpr const char *kT0 = "2026-10-25 02:13:52 +0100";

std::string at(int seconds) {
    int m = 13 + (52 + seconds) / 60, s = (52 + seconds) % 60;
    char buf[40];
    std::snprintf(buf, sizeof buf, "2026-10-25 02:%02d:%02d +0100", m, s);
    return buf;
}

std::string pair_text(const nvlist_t *nvl, const char *name) {
    for (auto &[k, v] : pairs_of(nvl))
        if (k == name) return v;
    return "";
}

class FmaRas : public FmaTest {
protected:
    void SetUp() override {
        FmaTest::SetUp();
        db_ = dir_ + "/ras-mc_event.db";
        rasfix::create(db_, {"schema-0.6.8-debian.sql"});
        vhost::sim_fm_install(*host, FMDLOG_LIB, db_);
    }
    void insert(const std::string &table, const rasfix::Cols &cols) {
        rasfix::Writer w(db_);
        ASSERT_EQ(w.insert(table, cols), SQLITE_DONE) << table;
    }
    std::vector<std::string> snapshot_labels() {
        std::vector<std::string> out;
        kro_ecc_info_t *info = kro_get_ecc_info();
        EXPECT_NE(info, nullptr);
        if (info == nullptr) return out;
        for (int i = 0; i < info->ei_total; ++i) {
            const nvlist_t *e = info->ei_fma_events[i];
            out.push_back(pair_text(e, "class") + " " + pair_text(e, "detector") + " " +
                          pair_text(e, "id"));
        }
        EXPECT_EQ(info->ei_fma_events == nullptr || info->ei_fma_events[info->ei_total] == nullptr, true);
        kro_free_ecc_info(info);
        return out;
    }
    std::string db_;
};

}  // namespace

// One memory error is one event: a machine check and an EDAC event that
// agree on severity, lie at most 2 s apart and name the same page are one
// error, kept as the EDAC event (whichever came first in the log).
TEST_F(FmaRas, SnapshotCountsOneEventPerMemoryError) {
    auto mce = [](const std::string &ts, bool uc, long long addr) {
        return rasfix::mce_record(ts, uc ? 0xbe00000000800090ull : 0x8c00004000010090ull, addr, 0, 7);
    };
    insert("mc_event", rasfix::mc_event(kT0, "Corrected", 2, "DIMM_A1", 0x1000));      // a: kept
    insert("mce_record", mce(kT0, false, 0x1040));                                      // b: a's twin
    insert("mce_record", mce(at(10), false, 0x1000));                                   // c: too late for a
    insert("mce_record", mce(at(20), true, 0x9000));                                    // e: f's twin
    insert("mc_event", rasfix::mc_event(at(21), "Uncorrected", 1, "DIMM_B1", 0x9000));  // f: kept
    insert("mc_event", rasfix::mc_event(at(30), "Corrected", 1, "DIMM_C1", 0x5000));    // g: kept
    insert("mce_record", mce(at(30), false, 0x7000));                                   // h: another page
    insert("mc_event", rasfix::mc_event(at(40), "Info", 1, "DIMM_D1", 0));              // not an error
    insert("aer_event", {{"timestamp", std::string(kT0)}, {"err_type", std::string("Corrected")}});
    insert("mce_record", rasfix::mce_record(kT0, 0x9000004000010134ull, 0, 0, 1));      // cache, not memory
    EXPECT_EQ(snapshot_labels(), (std::vector<std::string>{
                                     "ereport.cpu.edac.ce DIMM_A1 1",
                                     "ereport.cpu.mce.mem-ce cpu 0 bank 7 2",
                                     "ereport.cpu.edac.ue DIMM_B1 2",
                                     "ereport.cpu.edac.ce DIMM_C1 3",
                                     "ereport.cpu.mce.mem-ce cpu 0 bank 7 4",
                                 }));
    kro_ecc_info_t *info = kro_get_ecc_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(pair_text(info->ei_fma_events[0], "err_count"), "2");
    EXPECT_EQ(pair_text(info->ei_fma_events[0], "viradode_fma_todsec"), "1792890832");
    kro_free_ecc_info(info);
}

// A snapshot reads only what was added since the previous one (a row
// changed in place afterwards is not read again); a database replaced under
// its name is read from its start.
TEST_F(FmaRas, SnapshotReadsWhatWasAddedAndANewDatabaseFromItsStart) {
    insert("mc_event", rasfix::mc_event(kT0, "Corrected", 1, "DIMM_A1", 0x1000));
    insert("mc_event", rasfix::mc_event(at(5), "Corrected", 1, "DIMM_A2", 0x2000));
    EXPECT_EQ(snapshot_labels().size(), 2u);
    ASSERT_TRUE(rasfix::exec(db_, "UPDATE mc_event SET label = 'changed'"));
    insert("mc_event", rasfix::mc_event(at(9), "Uncorrected", 1, "DIMM_A3", 0x3000));
    EXPECT_EQ(snapshot_labels(), (std::vector<std::string>{"ereport.cpu.edac.ce DIMM_A1 1",
                                                           "ereport.cpu.edac.ce DIMM_A2 2",
                                                           "ereport.cpu.edac.ue DIMM_A3 3"}));
    const std::string fresh = dir_ + "/fresh.db";
    rasfix::create(fresh, {"schema-0.6.8-debian.sql"});
    {
        rasfix::Writer w(fresh);
        ASSERT_EQ(w.insert("mc_event", rasfix::mc_event(kT0, "Corrected", 1, "DIMM_Z9", 0x1000)), SQLITE_DONE);
    }
    fs::rename(fresh, db_);
    EXPECT_EQ(snapshot_labels(), std::vector<std::string>{"ereport.cpu.edac.ce DIMM_Z9 1"});
}

namespace {

class FmaRasMonitor : public FmaMonitor {
protected:
    void SetUp() override {
        FmaMonitor::SetUp();
        db_ = dir_ + "/ras-mc_event.db";
        rasfix::create(db_, {"schema-0.6.8-debian.sql"});
        vhost::sim_fm_install(*host, FMDLOG_LIB, db_);
    }
    std::string db_;
};

}  // namespace

// Rows inserted by another process the way rasdaemon inserts them: one
// callback each, with the class of its table and every column as a pair.
TEST_F(FmaRasMonitor, CallsBackOncePerRowInsertedByAnotherProcess) {
    {
        rasfix::Writer w(db_);
        ASSERT_EQ(w.insert("mc_event", rasfix::mc_event(kT0, "Corrected", 1, "OLD", 0)), SQLITE_DONE);
    }
    rasfix::WriterProcess writer(db_);  // before the monitor's thread
    start(1);
    ASSERT_EQ(writer.insert("mc_event", rasfix::mc_event(kT0, "Corrected", 4, "DIMM_A1", 0x1000)), SQLITE_DONE);
    ASSERT_EQ(writer.insert("mce_record", rasfix::mce_record(at(1), 0xbe00000000800090ull, 0x9000, 2, 7)), SQLITE_DONE);
    ASSERT_EQ(writer.insert("aer_event", {{"timestamp", at(2)}, {"dev_name", std::string("0000:00:1c.0")},
                                          {"err_type", std::string("Uncorrected (Non-Fatal)")}}),
              SQLITE_DONE);
    pass();
    pass();
    auto evs = events();
    EXPECT_EQ(classes(evs), (std::vector<std::string>{"ereport.cpu.edac.ce", "ereport.cpu.mce.mem-ue",
                                                      "ereport.io.pcie.ue-nonfatal"}));
    ASSERT_EQ(evs.size(), 3u);
    std::map<std::string, std::string> p0(evs[0].pairs.begin(), evs[0].pairs.end());
    EXPECT_EQ(p0.at("err_count"), "4");
    EXPECT_EQ(p0.at("detector"), "DIMM_A1");
    EXPECT_EQ(p0.at("ena"), std::to_string((uint64_t{1} << 56) | 2));
    EXPECT_EQ(p0.at("viradode_fma_todsec"), "1792890832");
    std::map<std::string, std::string> p1(evs[1].pairs.begin(), evs[1].pairs.end());
    EXPECT_EQ(p1.at("status"), std::to_string(0xbe00000000800090ull));
    EXPECT_EQ(p1.at("detector"), "cpu 2 bank 7");
    EXPECT_TRUE(captured().empty());
}

// A hot journal that names a super-journal outside the log's directory (a
// file of anyone's choosing): the monitor warns once, with the reason,
// deletes nothing and keeps watching; once the journal is gone (the
// writer's rollback) it reports again what is added.
TEST_F(FmaRasMonitor, HotJournalNamingASuperJournalIsLeftAndWarnedAbout) {
    const std::string outside = rasfix::temp_dir("fma-outside");
    const std::string victim = outside + "/victim";
    rasfix::write_file(victim, "precious\n");
    start(1);
    rasfix::hot_journal_naming(db_, victim);
    for (int i = 0; i < 6; ++i) pass();
    EXPECT_TRUE(running());
    EXPECT_TRUE(fs::exists(victim)) << "the super-journal named by the journal was deleted";
    EXPECT_TRUE(fs::exists(db_ + "-journal"));
    EXPECT_EQ(count_level_prefix(KRO_MSG_WARNING, k4003Prefix), 1);
    int said = 0;
    for (auto &m : captured()) said += m.text.find("hot journal") != std::string::npos ? 1 : 0;
    EXPECT_EQ(said, 1);
    fs::remove(db_ + "-journal");
    {
        rasfix::Writer w(db_);
        ASSERT_EQ(w.insert("mc_event", rasfix::mc_event(kT0, "Corrected", 1, "DIMM_A1", 0x1000)), SQLITE_DONE);
    }
    ASSERT_TRUE(pass_until([&] { return !events().empty(); }));
    EXPECT_EQ(classes(events()), std::vector<std::string>{"ereport.cpu.edac.ce"});
    EXPECT_TRUE(fs::exists(victim));
    fs::remove_all(outside);
}

// rasdaemon inserting (another process, no busy timeout, a failed insert
// dropped) while a monitor passes every millisecond of real time and
// snapshots are taken as fast as they come: no insert fails, every row is
// called back once, and the last snapshot counts every memory row.
TEST_F(FmaRasMonitor, ConcurrentRasdaemonWriterLosesNothing) {
    rasfix::WriterProcess writer(db_);
    start(1);
    std::atomic<bool> done{false};
    std::thread clock([&] {
        while (!done.load()) {
            host->clock.advance(interval_ms_);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread snapshots([&] {
        while (!done.load()) {
            kro_ecc_info_t *info = kro_get_ecc_info();
            EXPECT_NE(info, nullptr);
            kro_free_ecc_info(info);
        }
    });
    constexpr int kRows = 400;
    int failed = 0, memory = 0;
    for (int i = 0; i < kRows; ++i) {
        bool mem = i % 4 != 3;
        int rc = mem ? writer.insert("mc_event", rasfix::mc_event(at(i), "Corrected", 1, "DIMM_A1", i * 4096))
                     : writer.insert("aer_event", {{"timestamp", at(i)}, {"err_type", std::string("Corrected")}});
        if (rc != SQLITE_DONE) ++failed;
        else memory += mem ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(wait_real([&] { return events().size() >= static_cast<size_t>(kRows - failed); }));
    done = true;
    clock.join();
    snapshots.join();
    EXPECT_EQ(failed, 0);
    auto evs = events();
    EXPECT_EQ(evs.size(), static_cast<size_t>(kRows - failed));
    std::set<std::string> enas;
    for (auto &e : evs)
        for (auto &[k, v] : e.pairs)
            if (k == "ena") enas.insert(v);
    EXPECT_EQ(enas.size(), evs.size());
    kro_ecc_info_t *info = kro_get_ecc_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ei_total, memory);
    kro_free_ecc_info(info);
}
