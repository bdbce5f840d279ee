// Registration, the registry, thread launch and shutdown.
#include <cerrno>
#include <cstdlib>
#include <future>

#include "errmon_int.h"
#include "sim_fixture.h"

using testkit::count_text;
using testkit::Recorder;
using testkit::SimTest;

namespace {

// Registers error monitors on a simulated host and checks what each call leaves behind: the id,
// the stored options, the threads and the live allocations. Most cases go through
// kro_reg_err_monitor, look the record up with em_monitor, and end with kro_em_shutdown. Faults
// are armed on the host just before the call that must hit them. Ids count up from 0 and go only
// to registrations that succeed, so the next id shows whether a refused call used one up. The last
// case builds a record directly, with no id and no thread.
constexpr const char *kBadOption = "Internal Error: Unrecognized option in error monitor registration";
// Whether this path exists on the simulated host decides the answer of kro_is_fma_enabled, and
// with it which threads KRO_EM_ALL starts.
constexpr const char *kFmd = "/usr/lib/fm/fmd/fmd";

// Copies a null-terminated array up to its terminator, so comparing the result checks order,
// content and termination at once. A null array gives an empty vector.
std::vector<std::string> strings(char **arr) {
    std::vector<std::string> out;
    for (; arr != nullptr && *arr != nullptr; ++arr) out.push_back(*arr);
    return out;
}

class Registration : public SimTest {
protected:
    // Every case starts with the fault manager absent. One that needs it must set the path before
    // its first registration or query, since the answer is kept from then on.
    void SetUp() override {
        SimTest::SetUp();
        host->set_path_present(kFmd, false);
    }
};

TEST_F(Registration, VersionAndIdsBeforeAndAfterFirstRegistration) {
    EXPECT_EQ(kro_get_version_viradode(), 2);
    EXPECT_EQ(kro_em_shutdown(0), -1);
    EXPECT_EQ(kro_em_shutdown(-1), -1);
    int id = kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(kro_em_shutdown(1), -1);
    EXPECT_EQ(kro_em_shutdown(-1), -1);
    EXPECT_EQ(kro_em_shutdown(0), 0);
    EXPECT_EQ(kro_em_shutdown(0), 0);  // already shut down
}

TEST_F(Registration, EmptyOptionListStoresTerminatedArraysAndReadsNothing) {
    int id = kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    uopts_t *uo = em_monitor(id);
    ASSERT_NE(uo, nullptr);
    EXPECT_EQ(uo->uo_keywords[0], nullptr);
    EXPECT_EQ(uo->uo_regex_keys[0], nullptr);
    EXPECT_EQ(uo->uo_cfkeys[0], nullptr);
    EXPECT_EQ(uo->uo_nkeywords + uo->uo_nregex_keys + uo->uo_ncfkeys, 0);
    // 4 is the interval a monitor gets when no KRO_EM_OPT_INTERVAL is given.
    EXPECT_EQ(uo->uo_interval, 4);
    EXPECT_EQ(uo->uo_type, KRO_EM_GEN);
    EXPECT_EQ(kro_em_shutdown(id), 0);
    EXPECT_EQ(host->console.open_attempts(), 0);  // the reader ended at once
    // The record is read after its shutdown here and in later cases, so shutting a monitor down
    // must not free it.
    EXPECT_EQ(uo->uo_gen_running.load(), 0);
}

TEST_F(Registration, OptionWalks) {
    // Keys accumulate in order; the last interval wins; the caller's strings
    // are copied.
    char kw1[] = "alpha";
    int id = kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_KEYWORD, kw1,
                                 KRO_EM_OPT_INTERVAL, 10, KRO_EM_OPT_REGEX_KEY, "b+eta",
                                 KRO_EM_OPT_KEYWORD, "gamma", KRO_EM_OPT_INTERVAL, 2, KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    // Had the record kept the caller's pointer, the first keyword would now read "Xlpha".
    kw1[0] = 'X';
    uopts_t *uo = em_monitor(id);
    EXPECT_EQ(strings(uo->uo_keywords), (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(uo->uo_nkeywords, 2);
    EXPECT_EQ(strings(uo->uo_regex_keys), (std::vector<std::string>{"b+eta"}));
    EXPECT_EQ(uo->uo_nregex_keys, 1);
    EXPECT_EQ(uo->uo_interval, 2);
    EXPECT_EQ(count_text(kBadOption), 0);
    kro_em_shutdown(id);
}

// An unknown code consumes no value, because its argument type cannot be known. In 7, 100,
// KRO_EM_OPT_KEYWORD, "disk" the walk reports 7, takes 100 as the next code and reports it too,
// then reads the keyword with its value.
TEST_F(Registration, UnrecognizedCodesAreReportedAndTheirValueReadAsACode) {
    // 7 and 100 are both codes: two messages; the keyword after them counts.
    int id = kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, 7, 100, KRO_EM_OPT_KEYWORD,
                                 "disk", KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(count_text(kBadOption), 2);
    for (auto &m : testkit::captured()) {
        if (m.text == kBadOption) {
            EXPECT_EQ(m.level, KRO_MSG_ERROR);
        }
    }
    EXPECT_EQ(strings(em_monitor(id)->uo_keywords), (std::vector<std::string>{"disk"}));
    kro_em_shutdown(id);

    // 7 then 0: the walk ends at the 0, what follows is never read.
    krotest_capture_start();
    // Reading on past the 0 would meet a null keyword and refuse the registration, so getting an
    // id at all shows that the walk stopped. The id is 1 because shutting down monitor 0 does not
    // release its number.
    int id2 = kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, 7, 0, KRO_EM_OPT_KEYWORD,
                                  nullptr);
    ASSERT_EQ(id2, 1);
    EXPECT_EQ(count_text(kBadOption), 1);
    EXPECT_EQ(em_monitor(id2)->uo_nkeywords, 0);
    kro_em_shutdown(id2);
}

TEST_F(Registration, NullCallbackOrKeyIsRefusedWithoutId) {
    EXPECT_EQ(kro_reg_err_monitor(KRO_EM_GEN, nullptr, KRO_EM_OPT_END), -1);
    EXPECT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_KEYWORD, nullptr,
                                  KRO_EM_OPT_END), -1);
    EXPECT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_REGEX_KEY,
                                  nullptr, KRO_EM_OPT_END), -1);
    EXPECT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_CONF_FILE,
                                  nullptr, KRO_EM_OPT_END), -1);
    // Id 0 here proves that none of the four refusals above took one.
    EXPECT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END), 0);
    kro_em_shutdown(0);
}

TEST_F(Registration, UnrecognizedTypeSucceedsWithoutThreads) {
    int id = kro_reg_err_monitor(2, Recorder::callback, KRO_EM_OPT_KEYWORD, "x", KRO_EM_OPT_END);
    EXPECT_EQ(id, 0);
    // The single message is for the type 2, as the option list itself is valid.
    EXPECT_EQ(count_text(kBadOption), 1);
    EXPECT_EQ(host->threads_created(), 0);
    EXPECT_EQ(kro_em_shutdown(id), 0);
}

TEST_F(Registration, ThreadsByTypeAndFaultManager) {
    // This process: fault manager present, KRO_EM_ALL: the fault-manager
    // thread, then the generic console thread.
    host->set_path_present(kFmd, true);
    int id = kro_reg_err_monitor(KRO_EM_ALL, Recorder::callback, KRO_EM_OPT_KEYWORD, "ecc",
                                 KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(host->threads_created(), 2);
    EXPECT_TRUE(host->console.wait_registered(1));
    uopts_t *uo = em_monitor(id);
    EXPECT_EQ(uo->uo_conf_running.load(), 0);
    EXPECT_EQ(uo->uo_kstat_running.load(), 0);
    EXPECT_EQ(uo->uo_gen_running.load(), 1);
    EXPECT_EQ(kro_em_shutdown(id), 0);
    EXPECT_EQ(uo->uo_gen_running.load(), 0);
}

// One row of the launch table. The threads field also counts the fault-manager thread, which has
// no flag here, so it can exceed the sum of the flags: KRO_EM_ALL with the fault manager expects 2
// threads but only gen set.
struct TypeRow {
    int type;
    bool fma;
    int threads;
    int conf, kstat, gen;  // running flags right after registration
};

class ThreadLaunch : public Registration, public ::testing::WithParamInterface<TypeRow> {};

TEST_P(ThreadLaunch, CreatesTheThreadsOfTheType) {
    const TypeRow &r = GetParam();
    host->set_path_present(kFmd, r.fma);
    host->clock.set_manual(true);  // keep the threads where they are
    int id = kro_reg_err_monitor(r.type, Recorder::callback, KRO_EM_OPT_KEYWORD, "ecc",
                                 KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(host->threads_created(), r.threads);
    uopts_t *uo = em_monitor(id);
    if (r.gen || r.conf) {
        EXPECT_TRUE(host->console.wait_registered(1));
    }
    EXPECT_EQ(uo->uo_conf_running.load(), r.conf);
    EXPECT_EQ(uo->uo_kstat_running.load(), r.kstat);
    EXPECT_EQ(uo->uo_gen_running.load(), r.gen);
    // Shutdown runs on a second thread because the clock is manual: a monitor thread waiting on
    // simulated time ends only if someone moves the clock, which this thread does until the result
    // is ready. Calling it directly could block for good.
    auto done = std::async(std::launch::async, [&] { return kro_em_shutdown(id); });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        host->clock.advance(1000);
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(uo->uo_conf_running.load() + uo->uo_kstat_running.load() +
                  uo->uo_gen_running.load() + uo->uo_fma_running.load(),
              0);
}

INSTANTIATE_TEST_SUITE_P(Types, ThreadLaunch,
                         ::testing::Values(TypeRow{KRO_EM_GEN, false, 1, 0, 0, 1},
                                           TypeRow{KRO_EM_GEN, true, 1, 0, 0, 1},
                                           TypeRow{KRO_EM_ECC, false, 2, 1, 1, 0},
                                           TypeRow{KRO_EM_ALL, false, 2, 1, 1, 0},
                                           TypeRow{KRO_EM_ALL, true, 2, 0, 0, 1}),
                         [](const ::testing::TestParamInfo<TypeRow> &p) {
                             // The suffix joins type and fault-manager state, as in "all_fma".
                             // Test names must be unique, so a second row with the same pair would
                             // need a longer name.
                             const char *t = p.param.type == KRO_EM_GEN   ? "gen"
                                             : p.param.type == KRO_EM_ECC ? "ecc"
                                                                          : "all";
                             return std::string(t) + (p.param.fma ? "_fma" : "_nofma");
                         });

TEST_F(Registration, FailedRegistrationTakesNoId) {
    EXPECT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END), 0);
    // The count starts at this call, so 1 means the next thread created. It fails once, and the
    // registrations after it succeed with ids 1 and 2.
    host->fail_thread_at(1);
    EXPECT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END), -1);
    EXPECT_EQ(count_text("Error monitor thread creation failed."), 1);
    EXPECT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END), 1);
    EXPECT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END), 2);
    EXPECT_EQ(kro_em_shutdown(3), -1);
}

TEST_F(Registration, FailedPollerCreationStopsTheConsoleThread) {
    // The console thread is created first and is already running when the second creation fails,
    // so registration has to stop it before returning -1.
    host->fail_thread_at(2);  // the ECC counter poller
    long before = host->live_allocs();
    EXPECT_EQ(kro_reg_err_monitor(KRO_EM_ECC, Recorder::callback, KRO_EM_OPT_KEYWORD, "ecc",
                                  KRO_EM_OPT_END), -1);
    EXPECT_EQ(count_text("Error monitor thread creation failed"), 1);
    // The console thread may hold memory until it ends, so the allocation count is compared only
    // after this wait.
    EXPECT_TRUE(host->wait_threads_done());
    EXPECT_EQ(host->live_allocs(), before);
}

TEST_F(Registration, AllocationFailureAtEachSiteFailsCleanly) {
    // Fail each allocation of a registration in turn until one succeeds.
    // The reader never opens the driver, so it allocates nothing that could
    // race with the registration's allocations.
    host->console.fail_open(1000000);
    // The allocations of a registration before the registry's: the record,
    // its arrays and key copies, and the compiled keys.
    long sites = 0;
    {
        ArrayOptions::List keys = {{KRO_EM_OPT_KEYWORD, "a"}, {KRO_EM_OPT_REGEX_KEY, "b"}, {KRO_EM_OPT_KEYWORD, "c"}};
        ArrayOptions src(keys);
        long start = host->alloc_count();
        uopts_t *uo = em_build_monitor(KRO_EM_GEN, Recorder::callback, src);
        ASSERT_NE(uo, nullptr);
        // Taken before em_free_monitor, so it covers building the record alone and not the
        // registry.
        sites = host->alloc_count() - start;
        em_free_monitor(uo);
    }
    // The record, three arrays and three key copies make 7, and the compiled keys add at least one
    // more.
    EXPECT_GT(sites, 7);
    int failures = 0;
    // Attempt n fails the nth allocation. The loop ends once n passes the last one, so the first
    // success comes at n = sites + 2, after sites + 1 failures.
    for (long n = 1;; ++n) {
        long before = host->live_allocs();
        krotest_capture_start();
        host->fail_alloc_at(n);
        int id = kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_KEYWORD, "a",
                                     KRO_EM_OPT_REGEX_KEY, "b", KRO_EM_OPT_KEYWORD, "c",
                                     KRO_EM_OPT_END);
        // Disarmed at once, so that a failure still pending after a success cannot hit a later
        // allocation.
        host->fail_alloc_at(0);
        if (id >= 0) {
            EXPECT_EQ(id, 0) << "a failed registration took an id";
            kro_em_shutdown(id);
            break;
        }
        ++failures;
        EXPECT_TRUE(host->wait_threads_done());
        EXPECT_EQ(host->live_allocs(), before) << "leak when allocation " << n << " failed";
        EXPECT_EQ(count_text("Internal Error: System call malloc() failed. Info: " +
                             std::string(strerror(ENOMEM)) + "\n"),
                  1)
            << "allocation " << n;
        // Ends the test if registration never succeeds, as the loop has no other bound.
        ASSERT_LT(n, 200);
    }
    // record, three arrays, three key copies, the compiled keys, the registry
    EXPECT_EQ(failures, sites + 1);
}

TEST_F(Registration, CatalogOpenIsRetriedUntilItSucceeds) {
    host->fail_cat_open(1);
    ASSERT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END), 0);
    EXPECT_EQ(host->cat_opens(), 1);
    // catopen reports failure as (nl_catd)-1. Registration succeeds without a catalog, and the
    // value left here makes the next one try again.
    EXPECT_EQ(kro_em_catd, reinterpret_cast<nl_catd>(-1));
    host->use_real_catalogs(true);
    setenv("NLSPATH", VIRADODE_BUILD_DIR "/%N", 1);  // the catalog the build made
    ASSERT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END), 1);
    EXPECT_EQ(host->cat_opens(), 2);
    EXPECT_NE(kro_em_catd, reinterpret_cast<nl_catd>(-1));
    ASSERT_EQ(kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_END), 2);
    // Still 2: once a catalog is open, later registrations keep it.
    EXPECT_EQ(host->cat_opens(), 2);
}

TEST_F(Registration, FaultManagerPresenceIsTestedOnce) {
    host->set_path_present(kFmd, true);
    EXPECT_EQ(kro_is_fma_enabled(), 1);
    host->set_path_present(kFmd, false);
    EXPECT_EQ(kro_is_fma_enabled(), 1);
}

// The negative answer is kept as well, so "absent" must be stored differently from "not tested
// yet".
TEST_F(Registration, FaultManagerAbsent) {
    EXPECT_EQ(kro_is_fma_enabled(), 0);
    host->set_path_present(kFmd, true);
    EXPECT_EQ(kro_is_fma_enabled(), 0);
}

}  // namespace

namespace {

TEST(BuildMonitor, ArrayOptionsCarryKeysAndTheInterval) {
    vhost::SimHostScope host;
    // The interval arrives as text here and is converted, "7" becoming 7, while the variadic call
    // passes an int.
    ArrayOptions::List opts{{KRO_EM_OPT_KEYWORD, "fan"}, {KRO_EM_OPT_INTERVAL, "7"},
                            {KRO_EM_OPT_REGEX_KEY, "x+"}};
    ArrayOptions src(opts);
    uopts_t *uo = em_build_monitor(KRO_EM_GEN, Recorder::callback, src);
    ASSERT_NE(uo, nullptr);
    EXPECT_EQ(uo->uo_interval, 7);
    EXPECT_EQ(strings(uo->uo_keywords), (std::vector<std::string>{"fan"}));
    EXPECT_EQ(strings(uo->uo_regex_keys), (std::vector<std::string>{"x+"}));
    EXPECT_EQ(host->threads_created(), 0);
    // No thread was started and no id given, so the record is freed directly and not through
    // kro_em_shutdown.
    em_free_monitor(uo);
}

}  // namespace
