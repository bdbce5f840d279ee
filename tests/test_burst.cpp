// An error storm through a console-log thread on the simulated host: every
// matching message of a burst is called back, once, in order.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cfile_support.h"
#include "errmon_int.h"
#include "sim_fixture.h"

using testkit::Recorder;

namespace {

class Burst : public testkit::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        host->set_path_present("/usr/lib/fm/fmd/fmd", false);
    }
    cftest::TempDir dir;
};

TEST_F(Burst, TenThousandMatchingMessagesTenThousandCallbacks) {
    std::string conf = dir.write("storm.conf",
                                 "KEYWORDS: \"thermal\", \"throttled\"\n"
                                 "REGEX_KEY: \"^nvme[0-9]+: I/O [0-9]+ QID\"\n");
    // 100 keywords of which the storm hits a few, with key order mattering.
    std::vector<std::string> words;
    for (int i = 0; i < 98; ++i) words.push_back("unused-key-" + std::to_string(i));
    words.push_back("edac");
    words.push_back("mce:");
    int id = kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_KEYWORD, words[0].c_str(),
                                 KRO_EM_OPT_KEYWORD, words[98].c_str(), KRO_EM_OPT_KEYWORD,
                                 words[99].c_str(), KRO_EM_OPT_REGEX_KEY, "AER: [A-Z][a-z]+ error",
                                 KRO_EM_OPT_CONF_FILE, conf.c_str(), KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    ASSERT_NE(em_monitor(id)->uo_keyindex, nullptr);

    struct Want {
        std::string msg, key;
        bool conf;
    };
    std::vector<Want> want;
    ASSERT_TRUE(host->console.wait_registered(1));
    for (int i = 0; i < 10000; ++i) {
        std::string n = std::to_string(i);
        Want w;
        switch (i % 4) {
        case 0: w = {"EDAC MC0: 1 CE memory read error, count " + n, "edac", false}; break;
        case 1: w = {"mce: [Hardware Error]: CPU " + n + " Bank 5", "mce:", false}; break;
        case 2: w = {"pcieport 0000:00:1c.0: AER: Corrected error " + n, "AER: [A-Z][a-z]+ error", false}; break;
        default: w = {"CPU" + n + ": Core temperature above threshold, cpu clock throttled (thermal)", "thermal", true};
        }
        host->console.inject(w.msg);
        host->console.inject("systemd[1]: Started session " + n + ".");  // chatter, no match
        want.push_back(w);
    }
    ASSERT_TRUE(host->console.wait_drained(60000));
    ASSERT_TRUE(Recorder::get().wait_for(want.size(), 60000));
    EXPECT_EQ(kro_em_shutdown(id), 0);

    auto ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(ev[i].msg, want[i].msg) << i;
        EXPECT_EQ(ev[i].key, want[i].key) << i;
        EXPECT_EQ(ev[i].has_cfname, want[i].conf) << i;
    }
}

}  // namespace

namespace {

// Every event of a burst carries its own record: a reader that matches a
// burst in one scan must not hand every event the last record's
// priority, sequence number or time.
TEST_F(Burst, EachEventOfABurstCarriesItsOwnRecord) {
    // A manual clock: the time stamps are the ones the test gives.
    host->clock.set_manual(true);
    int id = kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_KEYWORD, "storm",
                                 KRO_EM_OPT_REGEX_KEY, "^multi", KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->console.wait_registered(1));
    const unsigned prios[] = {3, 4, 6, 27};  // err, warning, info, daemon.err
    const uint64_t first = host->console.next_seq();
    std::vector<std::string> msgs;
    {
        // One wake-up finds them all queued: one scan of the burst.
        for (int i = 0; i < 64; ++i) {
            std::string m = "EDAC MC0: 1 CE storm id=" + std::to_string(i);
            if (i == 40) m = "multi\nline storm";   // handed on whole, beside the scan
            if (i == 50) m = std::string(3000, 'x') + " storm";  // in pieces
            msgs.push_back(m);
            host->console.inject_record(m, prios[i % 4]);
            if (i % 10 == 9) host->clock.advance(7);  // time stamps that differ
        }
    }
    ASSERT_TRUE(host->console.wait_drained());
    ASSERT_TRUE(Recorder::get().wait_for(64));
    auto ev = Recorder::get().events();
    ASSERT_EQ(ev.size(), 64u);
    for (size_t i = 0; i < ev.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(ev[i].has_record);
        EXPECT_EQ(ev[i].record.er_seq, first + i);
        EXPECT_EQ(ev[i].record.er_priority, static_cast<int32_t>(prios[i % 4]));
        EXPECT_EQ(ev[i].record.er_usec, (i / 10) * 7000u);
        if (i != 50) {
            EXPECT_EQ(ev[i].msg, msgs[i]);
        }
    }
    // Outside a callback, and for another event, there is no record.
    kro_em_record_t r;
    em_event_t other{};
    other.ev_msg = const_cast<char *>("x");
    EXPECT_EQ(kro_em_event_record(&other, &r), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kro_em_event_record(nullptr, &r), -1);
    EXPECT_EQ(errno, EINVAL);
    host->clock.set_manual(false);  // the shutdown's waits pass at once
    EXPECT_EQ(kro_em_shutdown(id), 0);
}

// Records the kernel lost before the reader read them: counted exactly
// (gaps in the sequence numbers, a loss before the first record read),
// one message per loss once the reader caught up, and asked per monitor.
TEST_F(Burst, LostRecordsAreCountedAndReportedOncePerLoss) {
    int id = kro_reg_err_monitor(KRO_EM_GEN, Recorder::callback, KRO_EM_OPT_KEYWORD, "edac", KRO_EM_OPT_END);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(host->console.wait_registered(1));
    kro_em_log_stats_t st{};
    ASSERT_EQ(kro_em_log_stats(id, &st), 0);
    EXPECT_EQ(st.ls_lost, 0u);
    EXPECT_EQ(kro_em_log_stats(id + 1, &st), -1);
    EXPECT_EQ(kro_em_log_stats(id, nullptr), -1);

    uint64_t base = host->console.next_seq();
    // Lost before anything was read: the reader knows where the log ended.
    host->console.lose(5);
    host->console.inject("EDAC MC0: 1 CE after the first loss");
    ASSERT_TRUE(host->console.wait_drained());
    ASSERT_TRUE(Recorder::get().wait_for(1));
    // Two more losses in one storm: one gap the kernel marked, one it did not.
    std::vector<std::string> storm = {"EDAC a", "EDAC b"};
    host->console.inject_all(storm);
    host->console.lose(100);
    host->console.inject("EDAC c");
    host->console.inject_record("EDAC d", 3, host->console.next_seq() + 20);
    host->console.inject_record("EDAC e", 3, host->console.next_seq() + 1);  // one record
    ASSERT_TRUE(host->console.wait_drained());
    ASSERT_TRUE(Recorder::get().wait_for(6));
    EXPECT_EQ(kro_em_shutdown(id), 0);

    ASSERT_EQ(kro_em_log_stats(id, &st), 0);
    EXPECT_EQ(st.ls_lost, 126u);
    EXPECT_EQ(st.ls_read, 6u);
    EXPECT_EQ(st.ls_first_seq, base + 5);
    EXPECT_EQ(st.ls_last_seq, base + 131);
    EXPECT_EQ(st.ls_lost_last, base + 130);
    // The second storm is one loss or up to three, as the reader's wake-ups
    // fell; each loss is one message, and the messages add up to every record.
    EXPECT_TRUE(st.ls_losses >= 2 && st.ls_losses <= 4) << st.ls_losses;
    std::vector<std::string> reports;
    for (auto &m : testkit::captured())
        if (m.text.find("records lost") != std::string::npos) reports.push_back(m.text);
    ASSERT_EQ(reports.size(), st.ls_losses);
    EXPECT_EQ(reports[0], "Kernel log: 5 records lost before they could be read (sequence numbers " +
                              std::to_string(base) + " to " + std::to_string(base + 4) + ")\n");
    unsigned long long sum = 0;
    for (auto &r : reports) {
        unsigned long long n = 0;
        ASSERT_EQ(std::sscanf(r.c_str(), "Kernel log: %llu records lost", &n), 1) << r;
        sum += n;
    }
    EXPECT_EQ(sum, 126u);
}

}  // namespace
