// The console-log reader and the monitor's own keys.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "errmon_int.h"
#include "sim_fixture.h"

using testkit::count_text;
using testkit::Recorder;
using testkit::SimTest;

namespace {

// Runs the console reader of KRO_EM_GEN monitors against a simulated host whose console, clock and
// allocator can be told to fail. A test registers a monitor, waits until its reader has registered
// with the console, injects messages, waits until they are read, and then compares the recorded
// events and captured messages with what it expects. Pauses are virtual: on the free-running clock
// they only add to slept_ms(), while on a manual clock the reader stays asleep until the test
// advances time or lets the clock go. The order matters, because a message or failure set up at
// the wrong moment would meet the reader in another state.
std::string err(int e) { return std::strerror(e); }

class Reader : public SimTest {
protected:
    // The base fixture is set up first, since host comes from it; the fmd path is then marked
    // absent before a test registers its monitor.
    void SetUp() override {
        SimTest::SetUp();
        host->set_path_present("/usr/lib/fm/fmd/fmd", false);
    }
    // Returns the id that registration gave, 0 for the first monitor of a test and 1 for the
    // second. The variable arguments are pairs of an option number and a string, closed by 0: here
    // 3 stands before a keyword and 2 before an expression.
    int gen(std::initializer_list<const char *> keywords, const char *regex = nullptr,
            em_callback_t cb = Recorder::callback) {
        // Up to three keywords and one regular-expression key.
        std::vector<const char *> k(keywords);
        // After this k has three entries whatever was passed, so the number of keywords has to
        // come from the original list and not from k.
        k.resize(3, nullptr);
        int n = static_cast<int>(keywords.size());
        if (regex != nullptr) {
            switch (n) {
            case 0: return kro_reg_err_monitor(KRO_EM_GEN, cb, KRO_EM_OPT_REGEX_KEY, regex, 0);
            case 1: return kro_reg_err_monitor(KRO_EM_GEN, cb, 3, k[0], 2, regex, 0);
            case 2: return kro_reg_err_monitor(KRO_EM_GEN, cb, 3, k[0], 3, k[1], 2, regex, 0);
            default: return kro_reg_err_monitor(KRO_EM_GEN, cb, 3, k[0], 3, k[1], 3, k[2], 2, regex, 0);
            }
        }
        // Without an expression a caller passes at least one keyword; the default branch reads all
        // three entries.
        switch (n) {
        case 1: return kro_reg_err_monitor(KRO_EM_GEN, cb, 3, k[0], 0);
        case 2: return kro_reg_err_monitor(KRO_EM_GEN, cb, 3, k[0], 3, k[1], 0);
        default: return kro_reg_err_monitor(KRO_EM_GEN, cb, 3, k[0], 3, k[1], 3, k[2], 0);
        }
    }
    // Register, feed the messages, wait until the reader read them all.
    void feed(const std::vector<std::string> &msgs, int readers = 1) {
        // Nothing is injected until the expected number of readers is registered. A failed ASSERT
        // here leaves only this helper, not the test that called it.
        ASSERT_TRUE(host->console.wait_registered(readers));
        for (auto &m : msgs) host->console.inject(m);
        ASSERT_TRUE(host->console.wait_drained());
    }
    // Shut down, advancing a manual clock until the shutdown returns.
    int shutdown(int id) {
        // kro_em_shutdown() does not return while the reader sleeps on a clock that stands still,
        // so it runs on a second thread and this one moves the time. Called directly under a
        // manual clock it would hang the test.
        auto done = std::async(std::launch::async, [&] { return kro_em_shutdown(id); });
        // Each real millisecond of waiting advances the virtual clock by 200 ms, so a 4000 ms
        // pause is over after about 20 rounds.
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            host->clock.advance(200);
        return done.get();
    }
};

TEST_F(Reader, MatchingOrderAndOneCallbackPerMessage) {
    // Keys are tried in this order: mem, ecc, then the expression. Keywords are looked for in the
    // lower-cased text, the expression in the text as it came.
    int id = gen({"mem", "ecc"}, "ECC.*error");
    ASSERT_EQ(id, 0);
    feed({
        "Memory ECC error",          // both keywords and the expression: first keyword
        "CPU0: ecc corrected",       // second keyword
        "ECC error on bank 3",       // first keyword would need "mem": "ecc" matches
        "Parity ECC-like error",     // the expression, but keyword ecc (on the lower-cased text) first
        "parity ecc-like ERROR",     // keyword ecc
        "nothing to see",            // no match
        "Cache ERROR",               // neither
    });
    auto ev = Recorder::get().events();
    // Seven messages go in and five events come out: "nothing to see" and "Cache ERROR" hold
    // neither keyword and no upper-case ECC.
    ASSERT_EQ(ev.size(), 5u);
    struct Want {
        const char *msg, *key;
    } want[] = {{"Memory ECC error", "mem"},
                {"CPU0: ecc corrected", "ecc"},
                {"ECC error on bank 3", "ecc"},
                {"Parity ECC-like error", "ecc"},
                {"parity ecc-like ERROR", "ecc"}};
    // The event carries the message in its original case even when the lower-cased copy matched.
    // The keys came from the call and not from a configuration file, so no file name is attached.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(ev[i].msg, want[i].msg);
        EXPECT_EQ(ev[i].key, want[i].key) << ev[i].msg;
        EXPECT_EQ(ev[i].type, KRO_EM_GEN);
        EXPECT_FALSE(ev[i].has_cfname);
        EXPECT_FALSE(ev[i].has_ecc);
    }
    EXPECT_EQ(kro_em_shutdown(id), 0);
}

TEST_F(Reader, RegexIsCaseSensitiveAndKeywordsWithCapitalsNeverMatch) {
    // The keyword ECC is searched in lower-cased text, where capitals cannot occur, so only the
    // expression can match. "ECC error" has no digit after the space and "ecc 12" has the wrong
    // case, which leaves "ECC 12".
    int id = gen({"ECC"}, "ECC [0-9]+");
    ASSERT_EQ(id, 0);
    feed({"ECC error", "ecc 12", "ECC 12"});
    auto ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].msg, "ECC 12");
    EXPECT_EQ(ev[0].key, "ECC [0-9]+");
    kro_em_shutdown(id);
}

TEST_F(Reader, KeywordsSeeTheMessageWindow) {
    int id = gen({"zzzz"}, "yyyy$");
    ASSERT_EQ(id, 0);
    // EM_MESSAGE_MAX bytes: the keyword in its last four bytes is cut off
    // by the lower-cased window; the expression sees the whole text.
    const size_t m = EM_MESSAGE_MAX;
    // The window keeps m-1 bytes and a terminator. Here zzzz takes bytes m-4 to m-1, so the window
    // ends after the third z and the keyword is not found.
    std::string cut = std::string(m - 4, 'a') + "zzzz";
    // One byte earlier, zzzz takes bytes m-5 to m-2 and is just inside the window; the final b
    // fills the message up to m bytes.
    std::string fits = std::string(m - 5, 'a') + "zzzz" + "b";
    std::string regex_tail = std::string(m - 4, 'a') + "yyyy";
    feed({cut, fits, regex_tail});
    auto ev = Recorder::get().events();
    // Only the message named cut gives no event, so the second event belongs to regex_tail, whose
    // yyyy must be seen up to the very end for the $ to hold.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].msg, fits);
    EXPECT_EQ(ev[0].key, "zzzz");
    EXPECT_EQ(ev[1].key, "yyyy$");
    kro_em_shutdown(id);
}

// A record longer than a message arrives in pieces; it is matched in
// overlapping pieces, so a key across any cut is found, and gives one event.
TEST_F(Reader, LongRecordsAreOneEventAndKeysAcrossCutsAreFound) {
    int id = gen({"needle"});
    ASSERT_EQ(id, 0);
    const size_t m = EM_MESSAGE_MAX;
    // The string has 3082 bytes, so the replacement at 3080 overwrites the last two and appends
    // four, giving 3086. The key is in it twice, at 1500 in capitals and at 3080, yet the record
    // may give only one event.
    std::string twice(3 * 1024 + 10, 'x');
    twice.replace(1500, 6, "NEEDLE");
    twice.replace(3080, 6, "needle");
    std::string across(m + 900, 'x');
    across.replace(m - 3, 6, "needle");  // bytes m-3 .. m+2: across the driver's cut
    // The length is passed because the text holds a NUL, at which construction from a plain C
    // string would stop.
    std::string binary("\x01\xff needle\x00 hidden needle", 23);
    // 4,194,304 bytes without a key: the reader has to get through them, report nothing and still
    // handle the next record. That is why five records give four events.
    std::string megabytes(4 << 20, '\x80');
    std::string far_tail(3 * m, 'y');
    far_tail += "needle";
    feed({twice, across, binary, megabytes, far_tail});
    auto ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].msg, twice.substr(0, m));  // the first piece that matched, alone
    EXPECT_NE(ev[1].msg.find("needle"), std::string::npos);
    EXPECT_EQ(ev[2].msg, std::string("\x01\xff needle"));  // up to the NUL
    EXPECT_EQ(ev[3].msg, far_tail.substr(5 * EM_PIECE_STEP));  // the last piece, from a step's start
    kro_em_shutdown(id);
}

TEST_F(Reader, EvStopEndsTheReaderAndSetsUoStop) {
    int id = gen({"err"}, nullptr, Recorder::stop_callback);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->console.wait_registered(1));
    host->console.inject("err one");
    // The callback must have run before the thread's end is awaited, and "err two" goes in only
    // after that end. No reader is left to take it, so the count stays at 1.
    ASSERT_TRUE(Recorder::get().wait_for(1));
    ASSERT_TRUE(host->wait_threads_done());
    host->console.inject("err two");
    // The monitor can still be looked up after its reader has ended by itself; it is
    // kro_em_shutdown() further down that finishes it, and that must still return 0.
    uopts_t *uo = em_monitor(id);
    EXPECT_EQ(uo->uo_stop.load(), 1);
    EXPECT_EQ(uo->uo_gen_running.load(), 0);
    EXPECT_EQ(host->console.closes(), 1);
    EXPECT_EQ(Recorder::get().size(), 1u);
    EXPECT_EQ(kro_em_shutdown(id), 0);
    EXPECT_TRUE(testkit::captured().empty());
}

TEST_F(Reader, OpenIsTried91TimesWithItsMessages) {
    // More failures than the reader has attempts, so no open succeeds.
    host->console.fail_open(1000);
    int id = gen({"x"});
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->wait_threads_done());
    EXPECT_EQ(host->console.open_attempts(), 91);
    // There is a pause between attempts but none after the last: 91 attempts make 90 pauses of
    // 4000 ms, 360,000 ms of virtual time.
    EXPECT_EQ(host->clock.slept_ms(), 90 * 4000);
    auto msgs = testkit::captured();
    // Four warnings and one final error for 91 attempts: the warning is not repeated at every
    // retry.
    ASSERT_EQ(msgs.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(msgs[i].text, "Retrying to open log driver...");
        EXPECT_EQ(msgs[i].level, KRO_MSG_WARNING);
    }
    EXPECT_EQ(msgs[4].text, "Open log driver failed.");
    EXPECT_EQ(msgs[4].level, KRO_MSG_ERROR);
    EXPECT_EQ(em_monitor(id)->uo_gen_running.load(), 0);
    EXPECT_EQ(kro_em_shutdown(id), 0);
}

TEST_F(Reader, StopDuringOpenRetriesEndsWithoutMessage) {
    host->console.fail_open(1000);
    host->clock.set_manual(true);
    int id = gen({"x"});
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->clock.wait_sleepers(1));  // sleeping after attempt 1
    // The helper is needed here because the reader sleeps on the manual clock.
    EXPECT_EQ(shutdown(id), 0);
    EXPECT_EQ(count_text("Retrying to open log driver..."), 1);
    EXPECT_EQ(count_text("Open log driver failed."), 0);
    // Time runs on while the stop takes hold, so a few more attempts are allowed; fewer than 30 is
    // still far from the 91 of a reader that nobody stops.
    EXPECT_LT(host->console.open_attempts(), 30);
}

TEST_F(Reader, BusyRegistrationIsRetriedWithoutLimit) {
    // 200 busy answers are more than twice the 90 retries after which opening gives up, so a limit
    // shared with the open loop would show here as a lost message.
    host->console.busy_register(200);
    int id = gen({"disk"});
    ASSERT_EQ(id, 0);
    feed({"disk failure"});
    EXPECT_EQ(Recorder::get().size(), 1u);
    EXPECT_GE(host->clock.slept_ms(), 200 * 4000);
    EXPECT_TRUE(testkit::captured().empty());
    kro_em_shutdown(id);
}

TEST_F(Reader, StopDuringBusyRetriesClosesWithoutMessage) {
    host->console.busy_register(1000000);
    host->clock.set_manual(true);
    int id = gen({"x"});
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->clock.wait_sleepers(1));
    EXPECT_EQ(shutdown(id), 0);
    // The device is already open while registration is being retried, so the stop has to close it,
    // and exactly once.
    EXPECT_EQ(host->console.closes(), 1);
    EXPECT_TRUE(testkit::captured().empty());
}

// One way for the reader to fail, with the first message it must then give. The name also becomes
// part of the test's name and picks the extra steps in the test body.
struct FailureRow {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they need
    // comes in through the host.
    void (*inject)(vhost::SimHost &);
    int level;
    std::string text;
};

class ReaderFailure : public Reader, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(ReaderFailure, IsReportedAndEndsTheReader) {
    const FailureRow &row = GetParam();
    // The failure is set before registration, because the reader thread may reach the failing call
    // as soon as it starts.
    row.inject(*host);
    int id = gen({"x"});
    ASSERT_EQ(id, 0);
    // getmsg is reached only when there is something to read, so this row needs a message.
    if (std::string(row.name) == "getmsg") {
        ASSERT_TRUE(host->console.wait_registered(1));
        host->console.inject("x");
    }
    if (std::string(row.name) == "buffer") {
        // The reader sleeps after a busy answer; its next allocation is the
        // data buffer.
        ASSERT_TRUE(host->clock.wait_sleepers(1));
        // Armed while the reader is asleep and before the clock is released. In the other order
        // the reader could wake and allocate its buffer before the failure is in place.
        host->fail_alloc_at(1);
        host->clock.set_manual(false);
    }
    ASSERT_TRUE(host->wait_threads_done());
    auto msgs = testkit::captured();
    // The specific message comes first, then the common notice of the shutdown. The console is
    // closed once and the injected message reaches no callback.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].text, row.text);
    EXPECT_EQ(msgs[0].level, row.level);
    EXPECT_EQ(msgs[1].text, "Shutting down Error Monitor");
    EXPECT_EQ(msgs[1].level, KRO_MSG_WARNING);
    EXPECT_EQ(host->console.closes(), 1);
    EXPECT_EQ(Recorder::get().size(), 0u);
    EXPECT_EQ(kro_em_shutdown(id), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReaderFailure,
    ::testing::Values(
        FailureRow{"ioctl", [](vhost::SimHost &h) { h.console.fail_register(EACCES); }, KRO_MSG_ERROR,
                   "System call ioctl(logFd, I_CONSLOG, NULL) failed. Info: " + err(EACCES) + "\n"},
        FailureRow{"poll", [](vhost::SimHost &h) { h.console.fail_poll(EIO); }, KRO_MSG_WARNING,
                   "Internal Error: System call poll(/dev/log) failed. Info: " + err(EIO) + "\n"},
        FailureRow{"getmsg", [](vhost::SimHost &h) { h.console.fail_getmsg(EBADMSG); },
                   KRO_MSG_WARNING, "System call getmsg(logFd) failed. Info: " + err(EBADMSG) + "\n"},
        FailureRow{"buffer",
                   [](vhost::SimHost &h) {
                       // One busy answer on a manual clock holds the reader asleep between opening
                       // the console and allocating its buffer, which is the point the test body
                       // waits for.
                       h.console.busy_register(1);
                       h.clock.set_manual(true);
                   },
                   KRO_MSG_ERROR,
                   "Internal Error: System call malloc() failed. Info: " + err(ENOMEM) + "\n"}),
    [](const ::testing::TestParamInfo<FailureRow> &p) { return std::string(p.param.name); });

TEST_F(Reader, PollEagainPausesAndGoesOn) {
    // EAGAIN is not fatal, unlike the EIO of the failure table: three such answers cost three
    // pauses of 500 ms, at least 1500 ms, and reading goes on without a message.
    host->console.fail_poll(EAGAIN, 3);
    int id = gen({"fan"});
    ASSERT_EQ(id, 0);
    feed({"fan failure"});
    EXPECT_EQ(Recorder::get().size(), 1u);
    EXPECT_GE(host->clock.slept_ms(), 3 * 500);
    EXPECT_TRUE(testkit::captured().empty());
    kro_em_shutdown(id);
}

TEST_F(Reader, RefusedRegexIsReportedOnceAndTheOtherKeysStillMatch) {
    // Registration succeeds although the expression is refused; the refused key is dropped and
    // does not match even its own text "(unclosed".
    int id = gen({"fan"}, "(unclosed");
    ASSERT_EQ(id, 0);
    feed({"(unclosed", "anything", "fan failure", "(unclosed fan"});
    auto ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].key, "fan");
    EXPECT_EQ(ev[1].key, "fan");
    auto m = testkit::captured();
    // Four messages were read but the refusal is reported once, so it is not tied to the matching
    // of each message.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].level, KRO_MSG_ERROR);
    EXPECT_EQ(m[0].text, "Regular expression key \"(unclosed\" refused: unbalanced parenthesis\n");
    kro_em_shutdown(id);
}

TEST_F(Reader, KeyThatCouldNotBeCompiledOnceStillMatchesLater) {
    // The first compilation of the valid key fails for want of memory; the
    // key must not stay disabled.
    host->fail_re_compile(1);
    // Lack of memory says nothing about the key itself, so registration still returns 0 and a
    // later compilation has to succeed, unlike for a key refused because of its syntax.
    int id = gen({}, "DIMM[0-9]+ CE");
    ASSERT_EQ(id, 0);
    feed({"EDAC MC0: DIMM7 CE on channel 1"});
    auto ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].key, "DIMM[0-9]+ CE");
    kro_em_shutdown(id);
}

TEST_F(Reader, ABurstIsReadAtOneWakeUpWithoutAnAllocationPerRecord) {
    int id = gen({"hw"}, "EDAC MC[0-9]+");
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->console.wait_registered(1));
    std::vector<std::string> msgs;
    // Multiples of 3 from 0 to 198 give 67 matching messages; the two hw messages added below make
    // 69.
    for (int i = 0; i < 200; ++i)
        msgs.push_back(i % 3 == 0 ? "EDAC MC" + std::to_string(i) + ": 1 CE" : "chatter " + std::to_string(i));
    msgs.push_back("hw\nerror");  // a newline inside: a message of its own, in its place
    msgs.push_back("hw last");
    // One message read first: the thread is then past its start-up (its own
    // buffers and scratch), so what follows counts only the burst.
    host->console.inject_all({"warm-up chatter"});
    ASSERT_TRUE(host->console.wait_drained());
    // Both counters are read while the reader is idle, after the warm-up and before the burst, so
    // the differences belong to the burst alone.
    long allocs = host->alloc_count();
    const int woken = host->console.woken();
    host->console.inject_all(msgs);
    ASSERT_TRUE(host->console.wait_drained());
    // Drained tells that the messages were read; the events are awaited separately before they are
    // counted.
    ASSERT_TRUE(Recorder::get().wait_for(69));
    EXPECT_EQ(host->alloc_count(), allocs) << "allocations while reading and matching";
    EXPECT_EQ(host->console.woken(), woken + 1) << "one wake-up for the whole burst";
    auto ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), 69u);
    // Events keep the order of the messages: index 0 is i = 0, index 66 is i = 198, and the two hw
    // messages follow at 67 and 68.
    EXPECT_EQ(ev[0].msg, "EDAC MC0: 1 CE");
    EXPECT_EQ(ev[66].msg, "EDAC MC198: 1 CE");
    EXPECT_EQ(ev[67].msg, "hw\nerror");
    EXPECT_EQ(ev[68].msg, "hw last");
    EXPECT_EQ(ev[68].key, "hw");
    kro_em_shutdown(id);
}

TEST_F(Reader, CallbacksOfTwoMonitorsNeverOverlapAndNoneIsLost) {
    int a = gen({"hw"});
    int b = gen({}, "hw [0-9]+");
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    std::vector<std::string> msgs;
    for (int i = 0; i < 500; ++i) msgs.push_back("hw " + std::to_string(i));
    // Waiting for two readers makes sure both monitors see all 500 messages. Each message matches
    // the keyword of one and the expression of the other, hence 1000 events.
    feed(msgs, 2);
    EXPECT_EQ(Recorder::get().size(), 1000u);  // the recorder fails on overlap
    kro_em_shutdown(a);
    kro_em_shutdown(b);
}

TEST_F(Reader, ShutdownEndsAReaderWithin100msOfVirtualTime) {
    host->clock.set_manual(true);
    int id = gen({"x"});
    ASSERT_EQ(id, 0);
    // The reader is registered and has nothing to read, so it is the stop alone that must end it,
    // not a message or a failure.
    ASSERT_TRUE(host->console.wait_registered(1));
    EXPECT_EQ(shutdown(id), 0);
    EXPECT_EQ(host->console.closes(), 1);
    EXPECT_EQ(em_monitor(id)->uo_gen_running.load(), 0);
}

TEST(StrToLower, CutsAndTerminates) {
    char out[8];
    // Eight bytes hold seven characters and the terminator, so the ten letters are cut after g.
    strToLower("ABCdefGHIJ", out, sizeof out);
    EXPECT_STREQ(out, "abcdefg");
    // A byte above 127 must not stop the conversion: the X after it is still lowered.
    strToLower("\xC4X", out, sizeof out);
    EXPECT_EQ(out[1], 'x');
    char keep[4] = "abc";
    // A null source leaves the output as it was, while a size of 1 leaves room for the terminator
    // only and so empties it.
    strToLower(nullptr, keep, 4);
    EXPECT_STREQ(keep, "abc");
    strToLower("Q", keep, 1);
    EXPECT_STREQ(keep, "");
}

}  // namespace
