// An error storm through a console-log thread on the simulated host: every
// matching message of a burst is called back, once, in order.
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
