// The shipped configuration files against a corpus of kernel messages made
// from the kernel's own format strings (tests/data/kmsg-corpus): every
// hardware-error message is reported by its family's file alone and by the
// whole set, no benign message is reported by any file, and no key is given
// to both corrected and uncorrected errors; the class comments of the files
// (errmon's metrics) agree with the corpus.
#include <algorithm>
#include <cstdio>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "errmon_int.h"
#include "host.h"
#include "metrics.h"
#include "sim_fixture.h"

namespace {

namespace fs = std::filesystem;

// The shipped files in the order an administrator would register them all;
// the catch-all comes last.
const std::vector<std::string> kFamilies = {
    "edac",  "mce",  "pcie-aer", "pcie-dpc", "apei-ghes", "memory-failure", "scsi",      "block",
    "nvme",  "ata",  "md",       "nmi",      "thermal",   "arm64-ras",      "iommu",
    "device-hang",
};
const char *const kCatchAll = "hardware-error";

std::string conf_path(const std::string &family) {
    return std::string(VIRADODE_SOURCE_DIR) + "/conf/" + family + ".conf";
}

struct Entry {
    std::string where;  // file:line, for the failure messages
    std::string family, cls, source;
    std::string text;   // as the Linux host renders it: "kern.LEVEL: message"
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string decode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex_digit(s[i + 2]) >= 0 &&
            hex_digit(s[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 2]) * 16 + hex_digit(s[i + 3])));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::vector<Entry> load_corpus(const std::string &name) {
    const std::set<std::string> levels = {"emerg", "alert",  "crit", "err",
                                          "warning", "notice", "info", "debug"};
    std::string path = std::string(VIRADODE_SOURCE_DIR) + "/tests/data/kmsg-corpus/" + name;
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<Entry> out;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t pos = 0;
        for (int i = 0; i < 4; ++i) {
            size_t tab = line.find('\t', pos);
            if (tab == std::string::npos) break;
            f.push_back(line.substr(pos, tab - pos));
            pos = tab + 1;
        }
        f.push_back(line.substr(pos));
        std::string where = name + ":" + std::to_string(n);
        if (f.size() != 5 || !levels.count(f[2]) || f[4].empty() ||
            (f[1] != "UE" && f[1] != "CE" && f[1] != "-")) {
            ADD_FAILURE() << where << ": malformed corpus line: " << line;
            continue;
        }
        out.push_back({where, f[0], f[1], f[3], "kern." + f[2] + ": " + decode(f[4])});
    }
    return out;
}

std::string describe(const Entry &e) {
    return e.where + " [" + e.family + ", " + e.source + "] " + e.text;
}

struct Result {
    MatchKind kind = MatchKind::None;
    int calls = 0;
    std::string key, cfname;
};
Result g_last;

void record(em_event_t *ev) {
    ++g_last.calls;
    g_last.key = ev->ev_key ? ev->ev_key : "";
    g_last.cfname = ev->ev_cfname ? ev->ev_cfname : "";
}

class ConfCorpus : public testkit::SimTest {
protected:
    void SetUp() override {
        testkit::SimTest::SetUp();
        hw_ = load_corpus("hw-errors.txt");
        benign_ = load_corpus("benign.txt");
    }
    void TearDown() override {
        for (uopts_t *uo : built_) em_free_monitor(uo);
        testkit::SimTest::TearDown();
    }
    // A monitor of the given files, built by the registration code with its
    // keys compiled, as a console-log thread uses it.
    uopts_t *monitor(const std::vector<std::string> &families) {
        ArrayOptions::List opts;
        for (const std::string &f : families) opts.push_back({KRO_EM_OPT_CONF_FILE, conf_path(f)});
        ArrayOptions src(opts);
        uopts_t *uo = em_build_monitor(KRO_EM_GEN, record, src);
        EXPECT_NE(uo, nullptr);
        if (uo == nullptr) return nullptr;
        built_.push_back(uo);
        EXPECT_EQ(uo->uo_ncfkeys, static_cast<int>(families.size()));
        EXPECT_NE(uo->uo_keyindex, nullptr) << "keys not compiled";
        return uo;
    }
    static Result match(uopts_t *uo, const std::string &text) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        em_event_t ev{};
        ev.ev_type = KRO_EM_GEN;
        g_last = Result{};
        g_last.kind = em_match_message(uo, buf.data(), &ev);
        return g_last;
    }
    // The same message through the plain group matchers.
    static Result match_plain(uopts_t *uo, const std::string &text) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        em_event_t ev{};
        ev.ev_type = KRO_EM_GEN;
        g_last = Result{};
        g_last.kind = em_match_cfiles(uo, buf.data(), &ev);
        return g_last;
    }
    std::vector<Entry> hw_, benign_;
    std::vector<uopts_t *> built_;
};

}  // namespace

TEST_F(ConfCorpus, CorpusCoversEveryShippedFile) {
    ASSERT_GE(hw_.size(), 300u);
    ASSERT_GE(benign_.size(), 200u);
    std::set<std::string> shipped;
    for (const auto &e : fs::directory_iterator(std::string(VIRADODE_SOURCE_DIR) + "/conf"))
        if (e.path().extension() == ".conf") shipped.insert(e.path().stem().string());
    std::set<std::string> listed(kFamilies.begin(), kFamilies.end());
    listed.insert(kCatchAll);
    EXPECT_EQ(shipped, listed) << "conf/ and the families of this test differ";

    std::map<std::string, int> hw_count, benign_count;
    for (const Entry &e : hw_) {
        EXPECT_TRUE(listed.count(e.family)) << describe(e) << ": no such family";
        ++hw_count[e.family];
    }
    for (const Entry &e : benign_) {
        EXPECT_TRUE(listed.count(e.family)) << describe(e) << ": no such family";
        EXPECT_EQ(e.cls, "-") << describe(e);
        ++benign_count[e.family];
    }
    for (const std::string &f : kFamilies) {
        EXPECT_GE(hw_count[f], 5) << f << ": too few hardware-error messages";
        EXPECT_GE(benign_count[f], 3) << f << ": too few benign messages";
    }
}

TEST_F(ConfCorpus, EachFamilyFileAloneReportsItsMessages) {
    for (const std::string &family : kFamilies) {
        SCOPED_TRACE(family);
        uopts_t *uo = monitor({family});
        ASSERT_NE(uo, nullptr);
        for (const Entry &e : hw_) {
            if (e.family != family) continue;
            Result r = match(uo, e.text);
            EXPECT_EQ(r.calls, 1) << "missed: " << describe(e);
            EXPECT_EQ(r.cfname, conf_path(family)) << describe(e);
        }
    }
    for (const testkit::Message &m : testkit::captured())
        EXPECT_EQ(m.text.find("Syntax error"), std::string::npos) << m.text;
}

// Each group's "# class:" comment says what the corpus says of the messages
// it reports first: every group some CE or UE message reaches is marked so,
// and no group of messages without that distinction is.
TEST_F(ConfCorpus, KeyGroupClassesAgreeWithTheCorpus) {
    std::vector<std::string> all = kFamilies;
    uopts_t *uo = monitor(all);
    ASSERT_NE(uo, nullptr);
    std::map<std::string, std::map<std::string, std::string>> classes;
    for (const std::string &f : kFamilies) classes[conf_path(f)] = errmon::conf_key_classes(conf_path(f));
    int classed = 0;
    for (const Entry &e : hw_) {
        Result r = match(uo, e.text);
        if (r.calls != 1) continue;  // the test above says so
        auto &of_file = classes[r.cfname];
        ASSERT_TRUE(of_file.count(r.key)) << "group \"" << r.key << "\" not found in " << r.cfname;
        std::string want = e.cls == "UE" ? "uncorrected" : e.cls == "CE" ? "corrected" : "";
        if (!want.empty()) ++classed;
        EXPECT_EQ(of_file[r.key], want) << "group \"" << r.key << "\" of " << r.cfname << ": " << describe(e);
    }
    EXPECT_GE(classed, 100);
}

TEST_F(ConfCorpus, WholeSetReportsEveryErrorAndNoBenignLine) {
    std::vector<std::string> all = kFamilies;
    uopts_t *specific = monitor(all);
    all.push_back(kCatchAll);
    uopts_t *with_catch_all = monitor(all);
    ASSERT_NE(specific, nullptr);
    ASSERT_NE(with_catch_all, nullptr);

    // Keys given to corrected and to uncorrected errors, and the groups that
    // some message reached.
    std::map<std::string, std::set<std::string>> classes_of_key;
    std::map<std::string, std::string> example_of_key;
    std::set<std::string> reached;
    for (const Entry &e : hw_) {
        Result r = match(specific, e.text);
        EXPECT_EQ(r.calls, 1) << "missed: " << describe(e);
        if (r.calls != 1) continue;
        Result plain = match_plain(specific, e.text);
        EXPECT_EQ(plain.key, r.key) << describe(e);
        EXPECT_EQ(plain.cfname, r.cfname) << describe(e);
        reached.insert(r.cfname + "\n" + r.key);
        if (e.cls != "-") {
            classes_of_key[r.key].insert(e.cls);
            if (!example_of_key.count(r.key + e.cls)) example_of_key[r.key + e.cls] = describe(e);
        }
        EXPECT_EQ(match(with_catch_all, e.text).key, r.key) << describe(e);
    }
    for (const auto &[key, classes] : classes_of_key)
        EXPECT_EQ(classes.size(), 1u) << "key \"" << key << "\" reports both CE and UE:\n  "
                                      << example_of_key[key + "CE"] << "\n  "
                                      << example_of_key[key + "UE"];

    for (const Entry &e : benign_) {
        Result r = match(with_catch_all, e.text);
        EXPECT_EQ(r.calls, 0) << "flagged by \"" << r.key << "\" of " << r.cfname << ": "
                              << describe(e);
        EXPECT_EQ(match_plain(with_catch_all, e.text).calls, 0) << describe(e);
    }

    // Every group of the specific files is the first to match some message
    // of the corpus, so each is tried against the kernel's text.
    for (int j = 0; j < specific->uo_ncfkeys; ++j) {
        cfkeys_t *cf = specific->uo_cfkeys[j];
        for (char ***list : {cf->cf_keywords, cf->cf_regex_keys})
            for (char ***g = list; *g != nullptr; ++g)
                EXPECT_TRUE(reached.count(std::string(cf->cf_name) + "\n" + (*g)[0]))
                    << cf->cf_name << ": no corpus message reaches group \"" << (*g)[0] << "\"";
    }
}

TEST_F(ConfCorpus, ShippedKeysAreWellFormed) {
    std::vector<std::string> all = kFamilies;
    all.push_back(kCatchAll);
    uopts_t *uo = monitor(all);
    ASSERT_NE(uo, nullptr);
    for (int j = 0; j < uo->uo_ncfkeys; ++j) {
        cfkeys_t *cf = uo->uo_cfkeys[j];
        SCOPED_TRACE(cf->cf_name);
        // Keyword keys meet lower-cased text: an upper-case letter never matches.
        for (char ***g = cf->cf_keywords; *g != nullptr; ++g)
            for (char **k = *g; *k != nullptr; ++k) {
                std::string key = *k;
                EXPECT_TRUE(std::none_of(key.begin(), key.end(), ::isupper)) << key;
            }
        for (char ***g = cf->cf_regex_keys; *g != nullptr; ++g)
            for (char **k = *g; *k != nullptr; ++k) {
                void *re = vhost::host().re_compile(*k);
                EXPECT_NE(re, nullptr) << *k;
                vhost::host().re_free(re);
            }
    }
}

// The table of the kernel's formats (tests/data/kmsg-corpus/kernel-formats.tsv,
// made by scripts/kernel_formats.py): every generated message through the
// whole set, compiled and plain matchers alike; every error message is
// reported (but those whose reason says they are left unflagged) and no
// benign one; no key reports both CE and UE messages; the coverage per
// family is printed.
TEST_F(ConfCorpus, KernelFormatTable) {
    std::string path = std::string(VIRADODE_SOURCE_DIR) + "/tests/data/kmsg-corpus/kernel-formats.tsv";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    uopts_t *uo = monitor(kFamilies);
    ASSERT_NE(uo, nullptr);
    struct Count { int errors = 0, flagged = 0, left_out = 0, benign = 0, benign_flagged = 0; };
    const std::string kLeftOut = "left unflagged: ";
    std::map<std::string, Count> counts;
    std::map<std::string, std::set<std::string>> classes_of_key;
    std::string line;
    int rows = 0;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t pos = 0, tab;
        while ((tab = line.find('\t', pos)) != std::string::npos) {
            f.push_back(line.substr(pos, tab - pos));
            pos = tab + 1;
        }
        f.push_back(line.substr(pos));
        ASSERT_EQ(f.size(), 9u) << "kernel-formats.tsv:" << n << ": " << line;
        const std::string &family = f[0], &decision = f[1], &cls = f[2];
        std::string text = "kern." + f[3] + ": " + decode(f[8]);
        ++rows;
        Result r = match(uo, text);
        Result plain = match_plain(uo, text);
        EXPECT_EQ(plain.calls, r.calls) << text;
        EXPECT_EQ(plain.key, r.key) << text;
        Count &c = counts[family];
        // A format the keys cannot tell from benign ones says so in its
        // reason; it is counted but not required.
        const bool left_out = f[7].rfind(kLeftOut, 0) == 0;
        if (decision == "error") {
            ++c.errors;
            c.flagged += r.calls == 1;
            if (left_out) ++c.left_out;
            else EXPECT_EQ(r.calls, 1) << "kernel-formats.tsv:" << n << ": missed: " << text;
            if (r.calls == 1 && cls != "-") classes_of_key[r.cfname + " " + r.key].insert(cls);
        } else if (decision == "benign") {
            ++c.benign;
            c.benign_flagged += r.calls != 0;
            EXPECT_EQ(r.calls, 0) << "kernel-formats.tsv:" << n << ": flagged by \"" << r.key
                                  << "\" of " << r.cfname << ": " << text;
        }
    }
    ASSERT_GE(rows, 3000);
    for (const auto &[key, classes] : classes_of_key)
        EXPECT_EQ(classes.size(), 1u) << "key reports both CE and UE: " << key;
    Count all;
    for (const auto &[family, c] : counts) {
        std::printf("%-15s errors %4d/%4d flagged (%d left out), benign %d/%d flagged\n",
                    family.c_str(), c.flagged, c.errors, c.left_out, c.benign_flagged, c.benign);
        all.errors += c.errors;
        all.flagged += c.flagged;
        all.benign += c.benign;
        all.benign_flagged += c.benign_flagged;
    }
    std::printf("all             errors %4d/%4d flagged, benign %d/%d flagged\n", all.flagged,
                all.errors, all.benign_flagged, all.benign);
}
