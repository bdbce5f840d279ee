// The ECC counter check, the ECC counter poller and the ECC console-log
// thread, on a simulated qor4u kernel whose counters come from kstats.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cfile_support.h"
#include "ecc_kernels.h"
#include "errmon_int.h"
#include "sim_fixture.h"

using testkit::Event;
using testkit::Recorder;
using testkit::SimTest;

namespace {

// Callbacks that also note which monitor was called: the recorder's events
// and the tags line up, since callbacks are serialised.
std::mutex tag_lock;
std::vector<int> tags;

template <int Tag>
void tagged(em_event_t *ev) {
    Recorder::callback(ev);
    std::lock_guard<std::mutex> g(tag_lock);
    tags.push_back(Tag);
}

std::vector<int> tags_seen() {
    std::lock_guard<std::mutex> g(tag_lock);
    return tags;
}

// Asks to stop from counter events only, not from console matches.
void stop_on_counter_event(em_event_t *ev) {
    Recorder::callback(ev);
    if (ev->ev_ecc_info != nullptr) ev->ev_stop = 1;
}

// Real-time wait for a condition that a monitor thread brings about.
template <class Pred>
bool eventually(Pred pred, int timeout_ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::vector<Event> counter_events() {
    std::vector<Event> out;
    for (auto &e : Recorder::get().events())
        if (e.has_ecc) out.push_back(e);
    return out;
}

std::vector<std::string> matched_messages() {
    std::vector<std::string> out;
    for (auto &e : Recorder::get().events())
        if (e.has_msg) out.push_back(e.msg);
    return out;
}

class Ecc : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        host->set_path_present("/usr/lib/fm/fmd/fmd", false);
        host->kernel.set_machine("qor4u");
        host->kernel.set_release("5.9");
        ecctest::kstat_v2_kernel(host->kernel, {{"DIMM0", 0, 0, 0}});
    }
    // The snapshot total follows the first counter of the only entry.
    void set_total(uint64_t n) { host->kernel.set_named_u64("mm", 0, "ecc-info", 1, n); }
    int snapshots() { return host->kernel.kstat_open_calls(); }

    // Shut down on a manual clock: once the shutdown is waiting, advance by
    // first_ms (enough for a sleeping poller to wake), then in 200 ms steps.
    int shutdown(int id, int64_t first_ms) {
        // The shutdown is waiting once the stop is set and every thread of
        // the monitor still running is blocked on the clock besides it (a
        // console reader that sees the stop before it blocks simply ends).
        uopts_t *uo = em_monitor(id);
        auto done = std::async(std::launch::async, [id] { return kro_em_shutdown(id); });
        EXPECT_TRUE(eventually([&] {
            int alive = uo->uo_conf_running.load() + uo->uo_kstat_running.load() +
                        uo->uo_gen_running.load();
            return uo->uo_stop.load() != 0 && host->clock.sleepers() == alive + 1;
        }));
        host->clock.advance(first_ms);
        int steps = 0;
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            host->clock.advance(200);
            if (++steps > 5000) break;
        }
        EXPECT_LE(steps, 5000) << "shutdown does not finish";
        return done.get();
    }
    void feed(const std::vector<std::string> &msgs) {
        for (auto &m : msgs) host->console.inject(m);
        ASSERT_TRUE(host->console.wait_drained());
    }
};

// ----------------------------------------------------------- the check

uopts_t *check_monitor(em_callback_t cb) {
    static uopts_t monitors[4];
    static int used = 0;
    uopts_t *uo = &monitors[used++];
    uo->uo_type = KRO_EM_ECC;
    uo->uo_callback = cb;
    uo->uo_interval = 4;
    return uo;
}

TEST_F(Ecc, CheckReportsEachChangeOfTheTotalOnce) {
    uopts_t *uo = check_monitor(Recorder::callback);
    set_total(5);
    do_ecc_info_check(uo);  // first snapshot of the process: stored only
    EXPECT_EQ(Recorder::get().size(), 0u);
    EXPECT_EQ(snapshots(), 1);

    host->clock.advance(1000);
    do_ecc_info_check(uo);  // unchanged
    EXPECT_EQ(Recorder::get().size(), 0u);

    set_total(7);
    do_ecc_info_check(uo);  // same second: no snapshot at all
    EXPECT_EQ(snapshots(), 2);
    EXPECT_EQ(Recorder::get().size(), 0u);

    host->clock.advance(1000);
    do_ecc_info_check(uo);  // up
    host->clock.advance(1000);
    do_ecc_info_check(uo);  // unchanged
    set_total(2);
    host->clock.advance(1000);
    do_ecc_info_check(uo);  // down
    EXPECT_EQ(snapshots(), 5);

    auto ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].ecc_total, 7);
    EXPECT_EQ(ev[1].ecc_total, 2);
    for (auto &e : ev) {
        EXPECT_EQ(e.type, KRO_EM_ECC);
        EXPECT_TRUE(e.has_ecc);
        EXPECT_FALSE(e.has_msg || e.has_key || e.has_cfname);
    }
    EXPECT_EQ(uo->uo_stop.load(), 0);
}

TEST_F(Ecc, FailedSnapshotUsesUpItsSecondAndKeepsTheStoredOne) {
    uopts_t *uo = check_monitor(Recorder::callback);
    set_total(1);
    do_ecc_info_check(uo);

    set_total(3);
    host->kernel.fail_kstat_open(EIO);
    host->clock.advance(1000);
    do_ecc_info_check(uo);  // fails
    EXPECT_EQ(snapshots(), 2);
    host->kernel.fail_kstat_open(0);
    do_ecc_info_check(uo);  // the same second: not tried again
    EXPECT_EQ(snapshots(), 2);
    EXPECT_EQ(Recorder::get().size(), 0u);

    host->clock.advance(1000);
    do_ecc_info_check(uo);  // compared with the last good snapshot (1)
    auto ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].ecc_total, 3);
}

TEST_F(Ecc, TwoMonitorsHearOfOneChangeOnce) {
    uopts_t *a = check_monitor(tagged<0>);
    uopts_t *b = check_monitor(tagged<1>);
    do_ecc_info_check(a);
    set_total(4);
    host->clock.advance(1000);
    do_ecc_info_check(b);  // b's check sees the change first
    host->clock.advance(1000);
    do_ecc_info_check(a);
    host->clock.advance(1000);
    do_ecc_info_check(b);
    EXPECT_EQ(tags_seen(), std::vector<int>{1});
    ASSERT_EQ(Recorder::get().size(), 1u);
    EXPECT_EQ(Recorder::get().events()[0].ecc_total, 4);
}

TEST_F(Ecc, StopAskedByTheCheckCallbackSetsUoStop) {
    uopts_t *uo = check_monitor(Recorder::stop_callback);
    do_ecc_info_check(uo);
    EXPECT_EQ(uo->uo_stop.load(), 0);
    set_total(1);
    host->clock.advance(1000);
    do_ecc_info_check(uo);
    EXPECT_EQ(Recorder::get().size(), 1u);
    EXPECT_EQ(uo->uo_stop.load(), 1);
}

// ---------------------------------------------------------- the poller

struct IntervalRow {
    const char *name;
    bool given;
    int value;
    int64_t expect_ms;  // the sleep between two checks
};

std::ostream &operator<<(std::ostream &o, const IntervalRow &r) { return o << r.name; }

class PollerInterval : public Ecc, public ::testing::WithParamInterface<IntervalRow> {};

TEST_P(PollerInterval, ChecksAtOnceThenEveryIntervalAndStopsAfterOneMoreCheck) {
    const IntervalRow &row = GetParam();
    host->clock.set_manual(true);
    int id = row.given ? kro_reg_err_monitor(KRO_EM_ECC, Recorder::callback, KRO_EM_OPT_INTERVAL,
                                             row.value, KRO_EM_OPT_END)
                       : kro_reg_err_monitor(KRO_EM_ECC, Recorder::callback, KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    uopts_t *uo = em_monitor(id);
    EXPECT_EQ(uo->uo_interval, row.given ? row.value : 4);  // stored unchecked

    // Without keys there is no console thread; the poller checks at once.
    ASSERT_TRUE(eventually([&] { return uo->uo_conf_running.load() == 0; }));
    EXPECT_EQ(host->console.open_attempts(), 0);
    ASSERT_TRUE(host->clock.wait_sleepers(1));
    EXPECT_EQ(snapshots(), 1);

    set_total(1);
    host->clock.advance(row.expect_ms - 1);
    EXPECT_FALSE(Recorder::get().wait_for(1, 50)) << "checked before its interval";
    host->clock.advance(1);
    ASSERT_TRUE(Recorder::get().wait_for(1));
    ASSERT_TRUE(host->clock.wait_sleepers(1));
    EXPECT_EQ(snapshots(), 2);

    // A stop from elsewhere: the poller ends after its sleep and one more
    // check, which still reports the change it finds.
    set_total(2);
    EXPECT_EQ(shutdown(id, row.expect_ms), 0);
    EXPECT_EQ(snapshots(), 3);
    auto ev = counter_events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].ecc_total, 1);
    EXPECT_EQ(ev[1].ecc_total, 2);
    EXPECT_EQ(uo->uo_kstat_running.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PollerInterval,
    ::testing::Values(IntervalRow{"default", false, 0, 4000}, IntervalRow{"three", true, 3, 3000},
                      IntervalRow{"zero", true, 0, 1000}, IntervalRow{"negative", true, -5, 1000},
                      IntervalRow{"int_min", true, INT_MIN, 1000},
                      IntervalRow{"int_max", true, INT_MAX, 86400LL * 1000}),
    [](const ::testing::TestParamInfo<IntervalRow> &p) { return std::string(p.param.name); });

TEST_F(Ecc, PollerEndsAtOnceWhenItsOwnCallbackAsksToStop) {
    host->clock.set_manual(true);
    int id = kro_reg_err_monitor(KRO_EM_ECC, Recorder::stop_callback, KRO_EM_OPT_INTERVAL, 2,
                                 KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->clock.wait_sleepers(1));
    set_total(6);
    host->clock.advance(2000);
    ASSERT_TRUE(Recorder::get().wait_for(1));
    // No further advance of the clock: the poller ends without sleeping.
    ASSERT_TRUE(host->wait_threads_done());
    uopts_t *uo = em_monitor(id);
    EXPECT_EQ(uo->uo_stop.load(), 1);
    EXPECT_EQ(snapshots(), 2);
    EXPECT_EQ(kro_em_shutdown(id), 0);
}

// ------------------------------------------------ the console-log thread

TEST_F(Ecc, MessagesWithoutKernAreNeverMatchedButRunTheCheck) {
    host->clock.set_manual(true);
    int id = kro_reg_err_monitor(KRO_EM_ECC, Recorder::callback, KRO_EM_OPT_KEYWORD, "disk",
                                 KRO_EM_OPT_INTERVAL, 1000, KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->console.wait_registered(1));
    ASSERT_TRUE(host->clock.wait_sleepers(2));
    EXPECT_EQ(snapshots(), 1);

    host->clock.advance(1000);
    set_total(5);
    // "kern" only past the keyword window does not count either.
    std::string late_kern = "disk " + std::string(EM_MESSAGE_MAX - 9, 'a') + "kern";
    ASSERT_EQ(late_kern.size(), EM_MESSAGE_MAX);
    feed({"disk failure on c0t0", late_kern});
    EXPECT_EQ(snapshots(), 2);  // the first message ran the check
    auto ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].ecc_total, 5);
    EXPECT_FALSE(ev[0].has_msg);

    feed({"DISK failure, KERNEL notice"});  // "kern" in any case
    ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].msg, "DISK failure, KERNEL notice");
    EXPECT_EQ(ev[1].key, "disk");
    EXPECT_EQ(ev[1].type, KRO_EM_ECC);
    EXPECT_FALSE(ev[1].has_cfname);
    EXPECT_FALSE(ev[1].has_ecc);
    shutdown(id, 1000LL * 1000);
}

struct KindRow {
    const char *name;
    int option;           // KRO_EM_OPT_KEYWORD, _REGEX_KEY or _CONF_FILE
    const char *value;    // the key, or the configuration file's text
    std::vector<std::string> matched;
};

std::ostream &operator<<(std::ostream &o, const KindRow &r) { return o << r.name; }

class OnePerSecond : public Ecc, public ::testing::WithParamInterface<KindRow> {};

TEST_P(OnePerSecond, MatchHoldsBackTheRestOfTheSecondByKind) {
    const KindRow &row = GetParam();
    cftest::TempDir dir;
    std::string value = row.value;
    if (row.option == KRO_EM_OPT_CONF_FILE) value = dir.write("ecc.conf", row.value);
    host->clock.set_manual(true);
    int id = kro_reg_err_monitor(KRO_EM_ECC, Recorder::callback, row.option, value.c_str(),
                                 KRO_EM_OPT_INTERVAL, 1000, KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->console.wait_registered(1));
    ASSERT_TRUE(host->clock.wait_sleepers(2));

    feed({"kern: disk 1 failed", "kern: disk 2 failed"});  // one second
    host->clock.advance(1000);
    feed({"kern: disk 3 failed"});  // a new second clears the flag
    EXPECT_EQ(matched_messages(), row.matched);
    for (auto &e : Recorder::get().events()) {
        EXPECT_EQ(e.has_cfname, row.option == KRO_EM_OPT_CONF_FILE);
        if (e.has_cfname) {
            EXPECT_EQ(e.cfname, value);
        }
    }
    shutdown(id, 1000LL * 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OnePerSecond,
    ::testing::Values(
        KindRow{"keyword", KRO_EM_OPT_KEYWORD, "disk", {"kern: disk 1 failed", "kern: disk 3 failed"}},
        KindRow{"regex", KRO_EM_OPT_REGEX_KEY, "disk [0-9]", {"kern: disk 1 failed", "kern: disk 3 failed"}},
        KindRow{"conf_keyword_group", KRO_EM_OPT_CONF_FILE, "KEYWORDS: \"disk\", \"failed\"\n",
                {"kern: disk 1 failed", "kern: disk 3 failed"}},
        KindRow{"conf_regex_group", KRO_EM_OPT_CONF_FILE, "REGEX_KEY: \"disk [0-9] failed\"\n",
                {"kern: disk 1 failed", "kern: disk 2 failed", "kern: disk 3 failed"}},
        KindRow{"first_unmatched", KRO_EM_OPT_KEYWORD, "disk 2", {"kern: disk 2 failed"}}),
    [](const ::testing::TestParamInfo<KindRow> &p) { return std::string(p.param.name); });

TEST_F(Ecc, MonitorsShareTheFlagYetEachFirstKernMessageIsTried) {
    host->clock.set_manual(true);
    int a = kro_reg_err_monitor(KRO_EM_ECC, tagged<0>, KRO_EM_OPT_KEYWORD, "disk",
                                KRO_EM_OPT_INTERVAL, 1000, KRO_EM_OPT_END);
    ASSERT_EQ(a, 0);
    ASSERT_TRUE(host->console.wait_registered(1));
    ASSERT_TRUE(host->clock.wait_sleepers(2));
    feed({"kern: disk error"});  // a matches and raises the flag
    ASSERT_EQ(tags_seen(), std::vector<int>{0});

    int b = kro_reg_err_monitor(KRO_EM_ECC, tagged<1>, KRO_EM_OPT_KEYWORD, "fan",
                                KRO_EM_OPT_INTERVAL, 1000, KRO_EM_OPT_END);
    ASSERT_EQ(b, 1);
    ASSERT_TRUE(host->console.wait_registered(2));
    ASSERT_TRUE(host->clock.wait_sleepers(4));
    feed({"kern: fan stopped"});  // b's first "kern" message: tried
    ASSERT_EQ(tags_seen(), (std::vector<int>{0, 1}));

    feed({"kern: disk and fan"});  // same second, flag up: neither tries
    EXPECT_EQ(tags_seen(), (std::vector<int>{0, 1}));

    host->clock.advance(1000);
    feed({"kern: disk and fan again"});  // a new second for both
    auto t = tags_seen();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(std::count(t.begin(), t.end(), 0), 2);
    EXPECT_EQ(std::count(t.begin(), t.end(), 1), 2);
    auto msgs = matched_messages();
    EXPECT_EQ(msgs[2], "kern: disk and fan again");
    EXPECT_EQ(msgs[3], "kern: disk and fan again");

    auto done = std::async(std::launch::async, [&] { return kro_em_shutdown(a) + kro_em_shutdown(b); });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        host->clock.advance(1000LL * 1000);
    EXPECT_EQ(done.get(), 0);
}

// The message handler of the ECC console-log thread, run on threads of the
// test so that the order of the two threads is fixed.
TEST_F(Ecc, NewSecondSeenByOneThreadClearsTheFlagForAll) {
    static char disk[] = "disk";
    static char *keywords[] = {disk, nullptr};
    uopts_t *uo = check_monitor(Recorder::callback);
    uo->uo_keywords = keywords;
    uo->uo_nkeywords = 1;
    auto handle = [uo](const char *text) {
        std::string m = text;
        em_event_t ev{};
        ev.ev_type = KRO_EM_ECC;
        ecc_conf_message(uo, m.data(), &ev);
    };
    host->clock.advance(5000);
    handle("kern: disk 1");  // matched, the flag goes up
    handle("kern: disk 2");  // the same second: held back
    // Another thread whose last "kern" message was in another second (here:
    // none) sees a new second and clears the flag for every thread.
    std::thread other([&] { handle("kern: cpu"); });
    other.join();
    handle("kern: disk 3");  // tried again, matched
    handle("kern: disk 4");  // held back
    EXPECT_EQ(matched_messages(), (std::vector<std::string>{"kern: disk 1", "kern: disk 3"}));
}

struct TypeRow {
    const char *name;
    int type;
    int console_ev_type;
};

std::ostream &operator<<(std::ostream &o, const TypeRow &r) { return o << r.name; }

class EventTypes : public Ecc, public ::testing::WithParamInterface<TypeRow> {};

TEST_P(EventTypes, ConsoleMatchesAndCounterEventsCarryTheirTypes) {
    const TypeRow &row = GetParam();
    host->clock.set_manual(true);
    int id = kro_reg_err_monitor(row.type, Recorder::callback, KRO_EM_OPT_KEYWORD, "disk",
                                 KRO_EM_OPT_INTERVAL, 2, KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->console.wait_registered(1));
    ASSERT_TRUE(host->clock.wait_sleepers(2));

    host->clock.advance(1000);
    set_total(3);
    feed({"kern: disk 1 failed"});  // the check of the console thread, then the match
    set_total(4);
    host->clock.advance(1000);  // the poller's check
    ASSERT_TRUE(Recorder::get().wait_for(3));
    ASSERT_TRUE(host->clock.wait_sleepers(2));
    host->clock.advance(1000);
    feed({"kern: disk 2 failed"});

    auto ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].ecc_total, 3);
    EXPECT_EQ(ev[0].type, KRO_EM_ECC);
    EXPECT_EQ(ev[1].msg, "kern: disk 1 failed");
    EXPECT_EQ(ev[1].type, row.console_ev_type);
    EXPECT_EQ(ev[2].ecc_total, 4);
    EXPECT_EQ(ev[2].type, KRO_EM_ECC);
    EXPECT_EQ(ev[3].msg, "kern: disk 2 failed");
    EXPECT_EQ(ev[3].type, row.console_ev_type);
    EXPECT_FALSE(ev[1].has_ecc || ev[3].has_ecc);
    shutdown(id, 2000);
}

INSTANTIATE_TEST_SUITE_P(Rows, EventTypes,
                         ::testing::Values(TypeRow{"ecc", KRO_EM_ECC, KRO_EM_ECC},
                                           TypeRow{"all", KRO_EM_ALL, KRO_EM_GEN}),
                         [](const ::testing::TestParamInfo<TypeRow> &p) { return std::string(p.param.name); });

TEST_F(Ecc, ConsoleMessageAndPollerShareOneCheckPerSecond) {
    host->clock.set_ms(1700000000LL * 1000 + 500);  // the poller checks at x.5 s
    host->clock.set_manual(true);
    int id = kro_reg_err_monitor(KRO_EM_ECC, Recorder::callback, KRO_EM_OPT_KEYWORD, "nomatch",
                                 KRO_EM_OPT_INTERVAL, 1, KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->console.wait_registered(1));
    ASSERT_TRUE(host->clock.wait_sleepers(2));
    EXPECT_EQ(snapshots(), 1);

    // A message in the poller's second makes no check.
    set_total(1);
    feed({"kern: a"});
    EXPECT_EQ(snapshots(), 1);
    EXPECT_EQ(Recorder::get().size(), 0u);

    // The reverse: the console thread checks at x+1.2 s, the poller's check
    // at x+1.5 s finds the second used up.
    host->clock.advance(700);
    feed({"kern: b"});
    EXPECT_EQ(snapshots(), 2);
    ASSERT_EQ(Recorder::get().size(), 1u);
    set_total(2);
    host->clock.advance(300);
    // The poller has been through its check when it sleeps again.
    ASSERT_TRUE(eventually([&] { return host->clock.slept_ms() >= 2000; }));
    EXPECT_EQ(snapshots(), 2);
    EXPECT_EQ(Recorder::get().size(), 1u);

    host->clock.advance(1000);  // x+2.5 s: the poller's next check
    ASSERT_TRUE(Recorder::get().wait_for(2));
    EXPECT_EQ(counter_events().back().ecc_total, 2);
    shutdown(id, 1000);
}

TEST_F(Ecc, StopAskedFromTheConsoleThreadsCheck) {
    host->clock.set_manual(true);
    int id = kro_reg_err_monitor(KRO_EM_ECC, stop_on_counter_event, KRO_EM_OPT_KEYWORD, "disk",
                                 KRO_EM_OPT_INTERVAL, 3, KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->console.wait_registered(1));
    ASSERT_TRUE(host->clock.wait_sleepers(2));
    uopts_t *uo = em_monitor(id);

    host->clock.advance(1000);
    set_total(2);
    host->console.inject("kern: disk 1 failed");
    // The message at hand is still matched; then the thread ends.
    ASSERT_TRUE(Recorder::get().wait_for(2));
    ASSERT_TRUE(eventually([&] { return uo->uo_conf_running.load() == 0; }));
    EXPECT_EQ(uo->uo_stop.load(), 1);
    EXPECT_EQ(host->console.closes(), 1);
    auto ev = Recorder::get().events();
    EXPECT_EQ(ev[0].ecc_total, 2);
    EXPECT_EQ(ev[1].msg, "kern: disk 1 failed");

    // The poller ends after its sleep and one more check.
    set_total(3);
    EXPECT_EQ(uo->uo_kstat_running.load(), 1);
    host->clock.advance(2000);
    ASSERT_TRUE(host->wait_threads_done());
    ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[2].ecc_total, 3);
    EXPECT_EQ(kro_em_shutdown(id), 0);
}

// ---------------------------------------------------------- concurrency

TEST_F(Ecc, MonitorsTogetherCallBackEveryMatchOnceWithoutOverlap) {
    cftest::TempDir dir;
    std::string conf = dir.write("hw.conf", "REGEX_KEY: \"hw [0-9]+\"\n");
    // The configuration regular-expression group does not hold back the
    // rest of a second, so the ECC threads are to match every message too.
    int ids[4] = {
        kro_reg_err_monitor(KRO_EM_ECC, tagged<0>, KRO_EM_OPT_CONF_FILE, conf.c_str(),
                            KRO_EM_OPT_INTERVAL, 1, KRO_EM_OPT_END),
        kro_reg_err_monitor(KRO_EM_ALL, tagged<1>, KRO_EM_OPT_CONF_FILE, conf.c_str(),
                            KRO_EM_OPT_INTERVAL, 0, KRO_EM_OPT_END),
        kro_reg_err_monitor(KRO_EM_GEN, tagged<2>, KRO_EM_OPT_KEYWORD, "hw", KRO_EM_OPT_END),
        kro_reg_err_monitor(KRO_EM_GEN, tagged<3>, KRO_EM_OPT_REGEX_KEY, "kern: hw", KRO_EM_OPT_END),
    };
    for (int i = 0; i < 4; ++i) ASSERT_EQ(ids[i], i);
    ASSERT_TRUE(host->console.wait_registered(4));

    constexpr int kMessages = 300;
    for (int i = 0; i < kMessages; ++i) host->console.inject("kern: hw " + std::to_string(i));
    // Snapshots of this thread and counter changes while the monitors run.
    for (uint64_t n = 1;; ++n) {
        kro_ecc_info_t *ei = kro_get_ecc_info();
        ASSERT_NE(ei, nullptr);
        kro_free_ecc_info(ei);
        set_total(n % 7);
        if (n > 50 && host->console.wait_drained(0)) break;
        ASSERT_LT(n, 1000000u);
    }
    for (int id : ids) EXPECT_EQ(kro_em_shutdown(id), 0);

    auto ev = Recorder::get().events();
    auto t = tags_seen();
    ASSERT_EQ(ev.size(), t.size());
    std::map<std::pair<int, std::string>, int> seen;
    int32_t last_total = -1;
    for (size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].has_ecc) {
            EXPECT_TRUE(t[i] == 0 || t[i] == 1);
            EXPECT_EQ(ev[i].type, KRO_EM_ECC);
            EXPECT_NE(ev[i].ecc_total, last_total) << "a counter event without a change";
            last_total = ev[i].ecc_total;
            continue;
        }
        ++seen[{t[i], ev[i].msg}];
        EXPECT_EQ(ev[i].type, t[i] == 0 ? KRO_EM_ECC : KRO_EM_GEN);
    }
    for (int tag = 0; tag < 4; ++tag)
        for (int i = 0; i < kMessages; ++i)
            EXPECT_EQ((seen[{tag, "kern: hw " + std::to_string(i)}]), 1) << "monitor " << tag << " message " << i;
    EXPECT_EQ(seen.size(), 4u * kMessages);
}

}  // namespace
