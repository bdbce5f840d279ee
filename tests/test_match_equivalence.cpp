// The compiled matching of a monitor against the plain matchers: for random
// and realistic keys and messages, em_match_message and em_match_text
// (through the monitor's compiled keys) and the library's plain matcher
// em_match_plain (process_key_match, process_regex_key_match and the two
// group matchers, key by key) must report the same kind, key and file, with
// one callback or none.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cfile_support.h"
#include "errmon_int.h"
#include "errmon_keyindex.h"
#include "sim_fixture.h"

namespace {

using Options = ArrayOptions::List;

// Holds the event's own pointers, not copies, so run_one can test which buffer the message came
// from. They are good only until the matcher's buffer goes away; run_one copies the strings out
// before it returns.
struct Seen {
    int calls = 0;
    const char *key = nullptr;
    const char *cfname = nullptr;
    const char *msg = nullptr;
};
Seen g_seen;

// Callback of the monitors made by build(). A second call overwrites the pointers of the first,
// but the count keeps both, which is how check() notices a double report.
void record(em_event_t *ev) {
    ++g_seen.calls;
    g_seen.key = ev->ev_key;
    g_seen.cfname = ev->ev_cfname;
    g_seen.msg = ev->ev_msg;
}

// An owned copy of what one matcher did, so two runs can be compared after their buffers are gone.
// has_cfname keeps a null file name apart from an empty one, since both become "" in cfname; a
// null and an empty key are not told apart.
struct Outcome {
    MatchKind kind;
    int calls;
    std::string key, cfname;
    bool has_cfname;
    bool msg_is_input;
};

template <class F>
Outcome run_one(F match, uopts_t *uo, const std::string &text) {
    // A fresh, writable, NUL-terminated copy for this run: whatever one matcher does to its buffer
    // cannot reach the other, and the caller's text stays as it was.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    em_event_t ev{};
    ev.ev_type = KRO_EM_GEN;
    // Clears what the previous run left; without it the call count would add up, and a message
    // without a match would show the last key.
    g_seen = Seen{};
    MatchKind k = match(uo, buf.data(), &ev);
    // msg_is_input compares addresses, not text: the callback must be given the caller's buffer
    // and not, say, a lower-cased copy. The test has to happen here, while buf still exists. With
    // no callback there is nothing to compare and it counts as true.
    return {k,
            g_seen.calls,
            g_seen.key ? g_seen.key : "",
            g_seen.cfname ? g_seen.cfname : "",
            g_seen.cfname != nullptr,
            g_seen.calls == 0 || g_seen.msg == buf.data()};
}

// Names instead of numbers in a failed comparison. The switch has no default, so a compiler that
// warns about unhandled enumerators points here when a kind is added.
const char *kind_name(MatchKind k) {
    switch (k) {
    case MatchKind::None: return "None";
    case MatchKind::Keyword: return "Keyword";
    case MatchKind::Regex: return "Regex";
    case MatchKind::ConfKeyword: return "ConfKeyword";
    case MatchKind::ConfRegex: return "ConfRegex";
    }
    return "?";
}

// A monitor built by the registration code, and the check of one message.
class Equivalence : public testkit::SimTest {
protected:
    // Builds a monitor that reports to record() and stays alive until TearDown. The option source
    // ends with this call, so the monitor must not depend on it later. A test that needs another
    // callback has to call em_build_monitor itself and add the result to built_.
    uopts_t *build(const Options &opts) {
        ArrayOptions src(opts);
        uopts_t *uo = em_build_monitor(KRO_EM_GEN, record, src);
        EXPECT_NE(uo, nullptr);
        built_.push_back(uo);
        if (uo != nullptr) {
            EXPECT_NE(uo->uo_keyindex, nullptr) << "keys not compiled";
        }
        return uo;
    }
    // Runs both matchers on separate copies of the message and takes the plain one as the truth:
    // no expected result is stated, so an error the two share would pass. The counters let a test
    // confirm that its messages were not all hits or all misses.
    void check(uopts_t *uo, const std::string &msg, const std::string &what) {
        Outcome fast = run_one(em_match_message, uo, msg);
        Outcome ref = run_one(em_match_plain, uo, msg);
        SCOPED_TRACE(what + " message [" + (msg.size() > 200 ? msg.substr(0, 200) + "..." : msg) + "]");
        EXPECT_STREQ(kind_name(fast.kind), kind_name(ref.kind));
        EXPECT_EQ(fast.calls, ref.calls);
        // Equality alone would accept two callbacks from both sides; this holds the limit of one.
        EXPECT_LE(fast.calls, 1);
        EXPECT_EQ(fast.key, ref.key);
        EXPECT_EQ(fast.has_cfname, ref.has_cfname);
        EXPECT_EQ(fast.cfname, ref.cfname);
        EXPECT_TRUE(fast.msg_is_input);
        ++checked_;
        if (ref.kind != MatchKind::None) ++matched_;
    }
    std::string conf_file(const std::string &name, const std::string &text) {
        return dir_.write(name, text);
    }
    // The monitors go first, while the base fixture is still set up. dir_ is a member, so it
    // outlives this call and the configuration files are still there when the monitors are freed.
    void TearDown() override {
        for (uopts_t *uo : built_) em_free_monitor(uo);
        SimTest::TearDown();
    }
    int checked_ = 0, matched_ = 0;
    std::vector<uopts_t *> built_;
    cftest::TempDir dir_;
};

// Writes a and b as "a", "b", the value part of a configuration line. Nothing is escaped, so a key
// holding a double quote would break the line; the alphabets and tokens of Gen have none.
std::string quoted_list(const std::vector<std::string> &keys) {
    std::string s;
    for (size_t i = 0; i < keys.size(); ++i) s += (i ? ", \"" : "\"") + keys[i] + "\"";
    return s;
}

// Random keys and messages over a small alphabet, so that keys overlap,
// repeat and occur often.
struct Gen {
    std::mt19937 rng;
    explicit Gen(unsigned seed) : rng(seed) {}
    // A number from 0 to n-1; n must be above 0. The remainder of the raw generator is used
    // because the standard fixes the sequence of mt19937 but not that of uniform_int_distribution,
    // so a failing seed can be replayed with another library.
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    // Both bounds are included, and a letter repeated in the alphabet is drawn more often. In
    // "abcabcAe ", nine characters, a, b and c come up two times in nine, and A, e and the space
    // once.
    std::string text(const char *alphabet, int min, int max) {
        int len = min + pick(max - min + 1);
        std::string s;
        size_t a = std::strlen(alphabet);
        for (int i = 0; i < len; ++i) s.push_back(alphabet[pick(static_cast<int>(a))]);
        return s;
    }
    std::string keyword() { return pick(10) == 0 ? "" : text("abcabcAe ", 1, 4); }
    // One to five tokens glued together without regard for syntax. Results such as "*(" or "[a"
    // are wanted: the two matchers must also agree on what an odd or refused expression does.
    std::string regex() {
        static const char *tokens[] = {"a",   "b",   "c",    "A",    ".",   "*",      "+",     "[ab]",
                                       "[^a]", "(ab)", "(a)$1", "{2}",  "{1,3}", "{0,}", "^",   "$",
                                       "\\.", "\\*", "e",    " ",    "[a",  "(",     ")",    "b*c",
                                       "ab+", "[[:upper:]]", "x{0,1}", "\\(", "$"};
        int n = 1 + pick(5);
        std::string s;
        for (int i = 0; i < n; ++i) s += tokens[pick(sizeof tokens / sizeof tokens[0])];
        return s;
    }
    std::string message() {
        // Of twenty draws, one gives an empty message, one a long one, one arbitrary bytes, and
        // seventeen a short text of up to 40 characters. The arbitrary bytes start at 1 because a
        // NUL would end the message early; a newline can occur among them.
        int r = pick(20);
        if (r == 0) return "";
        if (r == 1) return text("abcAB", 1015, 1040);  // across byte 1023
        if (r == 2) {                                   // any byte but NUL
            std::string s = text("ab", 0, 30);
            for (char &c : s)
                if (pick(3) == 0) c = static_cast<char>(1 + pick(255));
            return s;
        }
        return text("abcabcABCe .*()x", 0, 40);
    }
};

TEST_F(Equivalence, RandomKeysMessagesAndConfigurationFiles) {
    Gen g(20240611);
    for (int round = 0; round < 60; ++round) {
        Options opts;
        // Every third round draws up to 59 keywords, the others up to 5, so both long and short
        // key lists are compiled.
        int nk = g.pick(round % 3 == 0 ? 60 : 6);
        for (int i = 0; i < nk; ++i) opts.emplace_back(KRO_EM_OPT_KEYWORD, g.keyword());
        int nr = g.pick(5);
        for (int i = 0; i < nr; ++i) opts.emplace_back(KRO_EM_OPT_REGEX_KEY, g.regex());
        int nf = g.pick(3);
        for (int f = 0; f < nf; ++f) {
            std::string text;
            int ng = g.pick(8);
            for (int i = 0; i < ng; ++i) {
                std::vector<std::string> keys;
                int nkeys = 1 + g.pick(3);
                // Drawn once per group, because a configuration line holds either keywords or
                // expressions, never a mixture.
                bool regex = g.pick(2) == 0;
                for (int k = 0; k < nkeys; ++k) keys.push_back(regex ? g.regex() : g.keyword());
                text += std::string(regex ? "REGEX_KEY: " : "KEYWORDS: ") + quoted_list(keys) + "\n";
            }
            // Round and file number make the name unique: the monitors of earlier rounds live
            // until TearDown, and their files must not be overwritten.
            std::string name = "r" + std::to_string(round) + "-" + std::to_string(f) + ".conf";
            opts.emplace_back(KRO_EM_OPT_CONF_FILE, conf_file(name, text));
        }
        // All three draws can be 0; one key keeps such a round from having no options at all.
        if (opts.empty()) opts.emplace_back(KRO_EM_OPT_KEYWORD, "ab");
        uopts_t *uo = build(opts);
        ASSERT_NE(uo, nullptr);
        for (int m = 0; m < 150; ++m) check(uo, g.message(), "round " + std::to_string(round));
    }
    // The draw must exercise both outcomes in quantity.
    EXPECT_GT(matched_, checked_ / 10);
    // 60 rounds of 150 messages make 9000 checks, so more than 900 and fewer than 8100 must match.
    // A change to the alphabets or tokens of Gen can break this without any fault in the matchers.
    EXPECT_LT(matched_, checked_ - checked_ / 10);
}

TEST_F(Equivalence, EdgeCasesOfKeywordsAndExpressions) {
    // Counting bytes from 1, "edac" behind all 1020 fillers takes bytes 1021 to 1024 and ends one
    // past the keyword limit; behind 1019 it ends at 1023 and still fits. The two messages differ
    // by a single filler.
    const std::string pad(1020, 'x');
    struct Row {
        const char *what;
        Options opts;
        std::vector<std::string> msgs;
    };
    // The order of keys in a row is part of the case. In "ushers", "she" begins before "hers", yet
    // "hers" is due because it was registered first. With "mce", "" and "aer", the message "aer"
    // reports the empty keyword, and "mce aer" reports "mce". The row of invalid expressions ends
    // with a valid "b$", which must still match "ab".
    std::vector<Row> rows = {
        {"upper-case keyword never matches",
         {{KRO_EM_OPT_KEYWORD, "ECC"}, {KRO_EM_OPT_KEYWORD, "Err"}},
         {"ECC error", "ecc err", "Err"}},
        {"keyword past byte 1023, regex still sees it",
         {{KRO_EM_OPT_KEYWORD, "edac"}, {KRO_EM_OPT_REGEX_KEY, "EDAC"}},
         {pad + "EDAC", pad + "xxEDAC", pad + "edac", pad.substr(0, 1019) + "edac", "edac"}},
        {"empty keyword matches everything, after earlier keywords",
         {{KRO_EM_OPT_KEYWORD, "mce"}, {KRO_EM_OPT_KEYWORD, ""}, {KRO_EM_OPT_KEYWORD, "aer"}},
         {"", "aer", "mce aer", "plain"}},
        {"invalid expressions never match",
         {{KRO_EM_OPT_REGEX_KEY, "(ab"}, {KRO_EM_OPT_REGEX_KEY, "[ab"}, {KRO_EM_OPT_REGEX_KEY, "a{3,1}"},
          {KRO_EM_OPT_REGEX_KEY, "b$"}},
         {"(ab", "[ab", "aaa", "ab"}},
        {"overlapping keywords report the first registered",
         {{KRO_EM_OPT_KEYWORD, "hers"}, {KRO_EM_OPT_KEYWORD, "she"}, {KRO_EM_OPT_KEYWORD, "he"},
          {KRO_EM_OPT_KEYWORD, "he"}},
         {"ushers", "she", "he", "hershey", "the"}},
        // A byte and any byte, far into the message: the engine's AVX-512
        // runtime misses these.
        {"x.", {{KRO_EM_OPT_REGEX_KEY, "x."}}, {std::string(100, 'a') + "x\x16", std::string(1000, 'a') + "x"}},
        {"[q].", {{KRO_EM_OPT_REGEX_KEY, "[q]."}}, {std::string(100, 'a') + "q."}},
        {"z.*y", {{KRO_EM_OPT_REGEX_KEY, "z.*y"}}, {std::string(70, 'a') + "z-y"}},
        // A short expression beside a longer literal ending like it: the
        // AVX2 runtime misses it.
        {"two literals",
         {{KRO_EM_OPT_REGEX_KEY, "\xdeGGGGGGG\x1d\x1d\x1d\x1d\x1d\x1d\x1d\x1d\x1d\x1d"},
          {KRO_EM_OPT_REGEX_KEY, "\x1d\x1d"}},
         {std::string(26, ' ') + "GGG\x1d\x1d"}},
        {"literal behind repetition and groups",
         {{KRO_EM_OPT_REGEX_KEY, "ab*c"}, {KRO_EM_OPT_REGEX_KEY, "x(yz)*w"}, {KRO_EM_OPT_REGEX_KEY, "q+r"},
          {KRO_EM_OPT_REGEX_KEY, "^start"}, {KRO_EM_OPT_REGEX_KEY, "end$"}, {KRO_EM_OPT_REGEX_KEY, "a$b"}},
         {"ac", "abbbc", "xw", "xyzyzw", "qqqr", "start x", "x start", "the end", "end x", "a$b"}},
    };
    for (auto &row : rows) {
        // One monitor per row, so the keys of one case cannot take the match of another.
        uopts_t *uo = build(row.opts);
        ASSERT_NE(uo, nullptr);
        for (auto &m : row.msgs) check(uo, m, row.what);
    }
}

// Many keywords are looked for by a rare piece of each and confirmed whole:
// the piece seen before the keyword, or past byte 1023 while the keyword is
// not; pieces shared by several keywords; the keyword in another case.
TEST_F(Equivalence, KeywordsFoundByAPiece) {
    // The tuning is not tied to a monitor, so it must be set before build() compiles the keys and
    // put back to the defaults for the tests that follow. The destructor does that also when a
    // failed ASSERT leaves the test early.
    struct Tune {
        Tune() {
            KeyIndexTuning t;
            t.fingerprint_keywords = 1;
            em_keyindex_tune(t);
        }
        ~Tune() { em_keyindex_tune(KeyIndexTuning{}); }
    } tune;
    const std::string pad(1016, '.');
    std::string conf = conf_file("pieces.conf",
                                 "KEYWORDS: \"zqxjv memory\", \"bus error\"\n"
                                 "KEYWORDS: \"kzqxj\"\n");
    uopts_t *uo = build({{KRO_EM_OPT_KEYWORD, "hardware error"},
                         {KRO_EM_OPT_KEYWORD, "xjqzkv"},
                         {KRO_EM_OPT_KEYWORD, "axjqzkv"},
                         {KRO_EM_OPT_KEYWORD, "pcie \x01\x02\x03\x04 bus"},
                         {KRO_EM_OPT_CONF_FILE, conf}});
    ASSERT_NE(uo, nullptr);
    KeyIndexStats st = em_keyindex_stats(uo->uo_keyindex);
    EXPECT_GT(st.prefilter, 0) << "no keyword looked for by a piece";
    EXPECT_GT(st.exact, 0) << "a common word's pieces are not rare: looked for whole";
    // "xjqzk then xjqzkv" shows a piece before the full keyword, so the search must go on after a
    // failed confirmation. "b axjqzkv" holds both "xjqzkv" and "axjqzkv": the first registered,
    // "xjqzkv", is due although the longer one starts earlier.
    for (const std::string &m :
         {std::string("xjqzk then xjqzkv"), std::string("XJQZKV"), std::string("xjqzk"),
          std::string("b axjqzkv"), pad + "xjqzkv", pad.substr(0, 1017) + "xjqzkv", pad.substr(0, 1014) + "xjqzkv",
          std::string("pcie \x01\x02\x03\x04 bus"), std::string("pcie \x01\x02\x03\x04 bu"),
          std::string("zqxjv memory bus error"), std::string("zqxjv memory"), std::string("kzqxj"),
          std::string("Hardware Error zqxjv memory"), std::string("hardware erro")})
        check(uo, m, "pieces");
}

TEST_F(Equivalence, ConfigurationGroupsInFileOrder) {
    std::string a = conf_file("a.conf",
                              "KEYWORDS: \"memory\", \"error\"\n"
                              "KEYWORDS: \"\", \"\"\n"  // adds nothing
                              "REGEX_KEY: \"CE [0-9]+\", \"mc[0-9]\"\n"
                              "REGEX_KEY: \"(bad\", \"x\"\n"  // disabled by its first expression
                              "KEYWORDS: \"pcie\", \"Bus\"\n");  // a capital: never
    std::string b = conf_file("b.conf",
                              "REGEX_KEY: \"x\"\n"
                              "KEYWORDS: \"error\", \"error\", \"cpu\"\n");
    // Both files contain an expression "x", but in a.conf it stands in the disabled group. For the
    // message "x" the match must therefore name b.conf; a matcher that dropped just the bad
    // expression would name a.conf.
    uopts_t *uo = build({{KRO_EM_OPT_REGEX_KEY, "Machine Check"},
                         {KRO_EM_OPT_CONF_FILE, a},
                         {KRO_EM_OPT_CONF_FILE, b}});
    ASSERT_NE(uo, nullptr);
    for (const char *m : {"EDAC mc0: 1 CE 12 memory read error", "EDAC mc0: 1 CE memory read error",
                          "memory ok", "cpu error x", "x", "pcie bus error", "Machine Check memory error",
                          "ERROR ON CPU", "EDAC mc0: CE 3 on"})
        check(uo, m, "groups");
}

TEST_F(Equivalence, RealisticLogLines) {
    // No expected result stands beside these lines: the plain matcher supplies it. The
    // configuration files come from the source tree, so editing them changes which lines match but
    // not whether this test passes.
    const char *lines[] = {
        "EDAC MC0: 1 CE memory read error on CPU_SrcID#0_MC#0_Chan#1_DIMM#0 (channel:1 slot:0 page:0x12345)",
        "EDAC MC1: 1 UE memory scrubbing error on CPU_SrcID#1_Ha#0_Chan#2_DIMM#1",
        "mce: [Hardware Error]: Machine check events logged",
        "mce: [Hardware Error]: CPU 4: Machine Check: 0 Bank 5: be00000000800400",
        "pcieport 0000:00:1c.0: AER: Corrected error received: 0000:03:00.0",
        "nvme 0000:03:00.0: PCIe Bus Error: severity=Corrected, type=Physical Layer, (Receiver ID)",
        "blk_update_request: I/O error, dev sda, sector 123456 op 0x0:(READ) flags 0x0",
        "Buffer I/O error on dev sdb1, logical block 0, async page read",
        "e1000e 0000:00:19.0 eth0: NIC Link is Up 1000 Mbps Full Duplex, Flow Control: Rx/Tx",
        "usb 1-1: new high-speed USB device number 2 using xhci_hcd",
        "EXT4-fs (sda1): mounted filesystem with ordered data mode. Opts: (null)",
        "systemd[1]: Started Journal Service.",
        "audit: type=1400 audit(1700000000.123:45): apparmor=\"STATUS\" operation=\"profile_load\"",
    };
    uopts_t *uo = build({{KRO_EM_OPT_KEYWORD, "hardware error"},
                         {KRO_EM_OPT_KEYWORD, "i/o error"},
                         {KRO_EM_OPT_KEYWORD, "edac"},
                         {KRO_EM_OPT_REGEX_KEY, "AER: [A-Z][a-z]+ error"},
                         {KRO_EM_OPT_REGEX_KEY, "PCIe Bus Error: severity=[A-Za-z]+"},
                         {KRO_EM_OPT_REGEX_KEY, "dev sd[a-z]+"},
                         {KRO_EM_OPT_REGEX_KEY, "^usb [0-9]+-[0-9]+:"},
                         {KRO_EM_OPT_CONF_FILE, std::string(VIRADODE_SOURCE_DIR) + "/conf/edac.conf"},
                         {KRO_EM_OPT_CONF_FILE, std::string(VIRADODE_SOURCE_DIR) + "/conf/pcie-aer.conf"},
                         {KRO_EM_OPT_CONF_FILE, std::string(VIRADODE_SOURCE_DIR) + "/conf/block.conf"}});
    ASSERT_NE(uo, nullptr);
    for (const char *l : lines) check(uo, l, "log");
    // The same lines without the monitor's own keys: only the files decide.
    uopts_t *files_only = build({{KRO_EM_OPT_CONF_FILE, std::string(VIRADODE_SOURCE_DIR) + "/conf/mce.conf"},
                                 {KRO_EM_OPT_CONF_FILE, std::string(VIRADODE_SOURCE_DIR) + "/conf/edac.conf"},
                                 {KRO_EM_OPT_CONF_FILE, std::string(VIRADODE_SOURCE_DIR) + "/conf/block.conf"},
                                 {KRO_EM_OPT_CONF_FILE, std::string(VIRADODE_SOURCE_DIR) + "/conf/scsi.conf"}});
    ASSERT_NE(files_only, nullptr);
    for (const char *l : lines) check(files_only, l, "files only");
}

// Keys the engine takes exactly, only as a prefilter, not at all (confirmed
// on every message) or never (refused): each kind keeps the order of the
// keys around it.
TEST_F(Equivalence, KeysOfEveryEngineMode) {
    Options opts = {
        {KRO_EM_OPT_KEYWORD, "zzz"},
        {KRO_EM_OPT_REGEX_KEY, "(a{255}){64}b"},      // too large for the engine: relaxed (or refused)
        {KRO_EM_OPT_REGEX_KEY, "x*"},                 // matches the empty text: every message
        {KRO_EM_OPT_REGEX_KEY, "(bad"},               // refused
        {KRO_EM_OPT_REGEX_KEY, "[[:digit:]][[.-.]][[=q=]]"},
        {KRO_EM_OPT_REGEX_KEY, "^$"},
        {KRO_EM_OPT_KEYWORD, "A"},                    // a capital: never
        {KRO_EM_OPT_KEYWORD, "q\n"},
    };
    uopts_t *uo = build(opts);
    ASSERT_NE(uo, nullptr);
    KeyIndexStats st = em_keyindex_stats(uo->uo_keyindex);
    EXPECT_GT(st.exact, 0);
    EXPECT_GT(st.always, 0);
    EXPECT_GT(st.dead, 0);
    // 255 * 64 is 16320 letters, despite the name: exactly what "(a{255}){64}b" asks for before
    // its b. The message with 601 letters is far too short for it, but could pass a relaxed form,
    // so it checks that a hit of the engine is confirmed.
    const std::string a600(255 * 64, 'a');
    for (const std::string &m : {std::string(""), std::string("zzz"), a600 + "b", std::string("a" + a600.substr(0, 600) + "b"), std::string("1-q"),
                                 std::string("1-Q"), std::string("line\nbreak zzz"), std::string("q\\n"),
                                 std::string("no\nmatch"), std::string("A")})
        check(uo, m, "modes");
    // Without the key that matches everything, the others decide alone.
    opts.erase(opts.begin() + 2);
    // With "x*" gone, the empty message gets as far as "^$", which stood behind it. The first
    // monitor keeps its own keys and is not affected by the shortened list.
    uopts_t *rest = build(opts);
    ASSERT_NE(rest, nullptr);
    for (const std::string &m : {std::string(""), a600 + "b", std::string("x 7-q"),
                                 std::string("7-Q")})
        check(rest, m, "modes without x*");
}

// The plain matcher itself: keywords before expressions before groups,
// whatever the order of registration.
TEST_F(Equivalence, PlainOrderKeywordsThenExpressionsThenGroups) {
    std::string conf = conf_file("order.conf", "KEYWORDS: \"edac\"\n");
    // Registered in the reverse of the order in which they must win, so a matcher that followed
    // registration would report the file or the expression.
    uopts_t *uo = build({{KRO_EM_OPT_CONF_FILE, conf},
                         {KRO_EM_OPT_REGEX_KEY, "EDAC"},
                         {KRO_EM_OPT_KEYWORD, "edac"}});
    ASSERT_NE(uo, nullptr);
    // Here the plain matcher is held to written results. Elsewhere it is the reference, so a wrong
    // order in it would go unnoticed if the compiled matching shared it.
    Outcome o = run_one(em_match_plain, uo, "EDAC MC0: 1 CE");
    EXPECT_STREQ(kind_name(o.kind), "Keyword");
    EXPECT_FALSE(o.has_cfname);
    o = run_one(em_match_plain, uo, "EDAC");
    EXPECT_STREQ(kind_name(o.kind), "Keyword");
    o = run_one(em_match_plain, uo, "xEDAC");
    EXPECT_STREQ(kind_name(o.kind), "Keyword");
    // Without a keyword, the expression must win over the group, though the file was registered
    // first.
    uopts_t *re_conf = build({{KRO_EM_OPT_CONF_FILE, conf}, {KRO_EM_OPT_REGEX_KEY, "edac"}});
    ASSERT_NE(re_conf, nullptr);
    o = run_one(em_match_plain, re_conf, "edac");
    EXPECT_STREQ(kind_name(o.kind), "Regex");
    check(uo, "EDAC MC0: 1 CE", "order");
    check(re_conf, "edac", "order");
}

// Every event of a run, in order.
struct Event {
    // Owned strings, because the window the messages were found in is moved and refilled while
    // events are still being collected.
    std::string msg, key, cfname;
    bool has_cfname;
    bool operator==(const Event &) const = default;
};
std::vector<Event> g_events;
void collect(em_event_t *ev) {
    // The message and key go straight into std::string and must not be null; the file name may be,
    // and has_cfname records that.
    g_events.push_back({ev->ev_msg, ev->ev_key, ev->ev_cfname ? ev->ev_cfname : "", ev->ev_cfname != nullptr});
}

// The messages of a text as the console driver would deliver its lines: a
// line in pieces of 1024 bytes, each piece up to its first NUL.
// The events of the plain matcher for a text, stated on its own: each
// line is one message; a longer one is tried piece by piece, pieces of
// EM_MESSAGE_MAX bytes that start every EM_PIECE_STEP bytes (the last one
// reaching the line's end), each cut at a NUL, up to the first that
// matches.
std::vector<Event> plain_events(uopts_t *uo, const std::string &text) {
    // The events arrive through collect(), so the monitor must have been built with it; one built
    // with record() would give an empty list. The result is returned as a copy because the scan
    // under test fills the same vector.
    g_events.clear();
    size_t p = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        size_t end = nl == std::string::npos ? text.size() : nl;
        // With pieces of 10 bytes every 8, a line of 20 would be tried at 0-9, 8-17 and 16-19. The
        // step must not exceed the piece length, or bytes would be skipped and end - off could
        // wrap around. An empty line is still tried once, as an empty message, since an empty
        // keyword matches it.
        for (size_t off = p;; off += EM_PIECE_STEP) {
            size_t n = std::min<size_t>(EM_MESSAGE_MAX, end - off);
            std::string piece = text.substr(off, n);
            // The cut shortens this piece alone: n keeps its full length, so the text behind a NUL
            // can still be reached by a later piece.
            piece = piece.substr(0, piece.find('\0'));
            std::vector<char> b(piece.begin(), piece.end());
            b.push_back('\0');
            em_event_t ev{};
            if (em_match_plain(uo, b.data(), &ev) != MatchKind::None || off + n >= end) break;
        }
        // A newline at the very end leaves p at the text's size, so no empty message is added
        // after it.
        p = nl == std::string::npos ? text.size() : nl + 1;
    }
    return g_events;
}

// Whole texts in one scan against the plain matcher message by message:
// empty lines, long lines in pieces, NUL bytes, a last line without a
// newline, and the text handed over in random slices as a reader would.
TEST_F(Equivalence, WholeTextScanAgainstMessageByMessage) {
    Gen g(4242);
    for (int round = 0; round < 40; ++round) {
        Options opts;
        for (int i = 0, n = g.pick(8); i < n; ++i) opts.emplace_back(KRO_EM_OPT_KEYWORD, g.keyword());
        for (int i = 0, n = g.pick(6); i < n; ++i) opts.emplace_back(KRO_EM_OPT_REGEX_KEY, g.regex());
        std::string ctext;
        for (int i = 0, n = g.pick(4); i < n; ++i)
            ctext += std::string(g.pick(2) ? "REGEX_KEY: \"" + g.regex() : "KEYWORDS: \"" + g.keyword() + "\", \"" +
                                                                             g.keyword()) + "\"\n";
        opts.emplace_back(KRO_EM_OPT_CONF_FILE, conf_file("t" + std::to_string(round) + ".conf", ctext));
        ArrayOptions src(opts);
        // build() would install record(), which keeps just the last event; here the whole sequence
        // is compared. The configuration file added above means the options are never empty.
        uopts_t *uo = em_build_monitor(KRO_EM_GEN, collect, src);
        ASSERT_NE(uo, nullptr);
        built_.push_back(uo);
        std::string text;
        for (int l = 0, n = 1 + g.pick(60); l < n; ++l) {
            int r = g.pick(30);
            std::string line = r == 0 ? std::string() : r == 1 ? g.text("abcAB", 1020, 2100) : g.message();
            // The NUL can land anywhere from before the first byte to behind the last.
            if (r == 2) line.insert(static_cast<size_t>(g.pick(static_cast<int>(line.size()) + 1)), 1, '\0');
            for (char &c : line)
                if (c == '\n') c = 'n';
            text += line + "\n";
        }
        // If the last line was empty, this removes it altogether: "a\n\n" becomes "a\n", one line.
        if (g.pick(3) == 0) text.pop_back();
        SCOPED_TRACE("round " + std::to_string(round));

        // Must be finished before the scans below, which clear g_events and fill it again.
        std::vector<Event> want = plain_events(uo, text);

        // In one piece, then in slices of random size.
        for (int slices = 0; slices < 2; ++slices) {
            g_events.clear();
            std::vector<char> buf(text.begin(), text.end());
            buf.push_back('\0');
            em_event_t ev{};
            size_t have = 0, fed = 0;
            // Holds the bytes not yet consumed followed by the new slice. Together they are never
            // more than the whole text, so the window needs no growing.
            std::vector<char> win(text.size() + 1);
            while (fed < text.size() || have > 0) {
                size_t n = slices == 0 ? text.size() : std::min(text.size() - fed, static_cast<size_t>(1 + g.pick(3000)));
                std::memcpy(win.data() + have, text.data() + fed, n);
                fed += n;
                bool end = fed == text.size();
                // The return value is how many bytes are done with; an unfinished line stays for
                // the next round. The end flag says that no more text follows, so that a last line
                // without a newline is not held back.
                size_t done = em_match_text(uo, win.data(), have + n, end, &ev);
                // fed already includes this slice while have does not. With 10 bytes kept and 50
                // added, fed going from 100 to 150, the window is the text from 90 on: 150 - 10 -
                // 50. Changed bytes would matter because the kept part is scanned again.
                ASSERT_EQ(std::string(win.data(), have + n), text.substr(fed - have - n, have + n))
                    << "the text is restored";
                have = have + n - done;
                // Source and target can overlap, hence memmove.
                std::memmove(win.data(), win.data() + done, have);
                if (end) {
                    EXPECT_EQ(have, 0u);
                    break;
                }
            }
            ASSERT_EQ(g_events.size(), want.size()) << "slices " << slices;
            for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(g_events[i], want[i]) << "event " << i;
        }
    }
}

// An expression that is one literal is found by the engine alone, except
// one holding a newline: in a text of many lines that would span two.
TEST_F(Equivalence, LiteralExpressionsInAWholeText) {
    Options opts = {{KRO_EM_OPT_REGEX_KEY, "b\\nc"},
                    {KRO_EM_OPT_REGEX_KEY, "I/O error on dev"},
                    {KRO_EM_OPT_REGEX_KEY, "x\\.y"}};
    ArrayOptions src(opts);
    uopts_t *uo = em_build_monitor(KRO_EM_GEN, collect, src);
    ASSERT_NE(uo, nullptr);
    built_.push_back(uo);
    // The two expressions without a newline count as exact; the one with a newline needs
    // confirming line by line.
    EXPECT_EQ(em_keyindex_stats(uo->uo_keyindex).exact, 2);
    // Two lines match: the "Buffer" line and "x.y". "I/O error on de" is one letter short, "xzy"
    // fails on the escaped dot, and both places where b and c meet across a newline belong to two
    // messages.
    const std::string text = "ab\ncd\nBuffer I/O error on dev sda1\nI/O error on de\nx.y\nxzy\nb\nc";
    std::vector<Event> want = plain_events(uo, text);
    ASSERT_EQ(want.size(), 2u);
    g_events.clear();
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    em_event_t ev{};
    EXPECT_EQ(em_match_text(uo, buf.data(), text.size(), true, &ev), text.size());
    ASSERT_EQ(g_events.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(g_events[i], want[i]) << "event " << i;
}

TEST_F(Equivalence, HardwareErrorExpressionsOnLogLines) {
    const char *keys[] = {
        "EDAC MC[0-9]+: [0-9]+ CE", "EDAC MC[0-9]+: [0-9]+ UE", "mce: \\[Hardware Error\\]", "Machine [Cc]heck",
        "AER: [A-Z][a-z]+ error", "PCIe Bus Error: severity=[A-Za-z]+", "I/O error, dev [a-z]+[0-9]*",
        "ghes.*[Hh]ardware error", "^nvme[0-9]+: I/O [0-9]+ QID [0-9]+ timeout", "MCi_STATUS", "DIMM_[A-H][0-9]",
        "EXT4-fs error \\(device [a-z]+[0-9]+\\)", "blk_update_request: critical",
    };
    Options opts;
    for (const char *k : keys) opts.emplace_back(KRO_EM_OPT_REGEX_KEY, k);
    uopts_t *uo = build(opts);
    ASSERT_NE(uo, nullptr);
    // Hits stand beside near misses: "EXT4-fs error (device sda)" lacks the digit its key asks
    // for, "DIMM_I0" is one letter outside A-H, and "MCi_STATU" is cut short. The UE line also
    // holds "DIMM_C3", so two keys match it and both matchers must name the same one.
    const char *lines[] = {
        "[  12.000001] EDAC MC0: 1 CE memory read error on CPU_SrcID#0_MC#0_Chan#1_DIMM#0",
        "[  12.000002] EDAC MC3: 7 UE memory scrubbing error on DIMM_C3 (channel:1 page:0x1)",
        "EDAC MC: 1 CE", "mce: [Hardware Error]: Machine check events logged", "Machine Check",
        "pcieport 0000:00:1c.0: AER: Corrected error received", "AER: corrected error",
        "nvme 0000:03:00.0: PCIe Bus Error: severity=Corrected, type=Physical Layer",
        "blk_update_request: I/O error, dev sda, sector 1", "I/O error, dev 0", "ghes: Hardware error",
        "nvme0: I/O 12 QID 3 timeout, aborting", " nvme0: I/O 12 QID 3 timeout", "MCi_STATUS", "MCi_STATU",
        "DIMM_I0", "DIMM_A", "x DIMM_H9", "EXT4-fs error (device sda1): bad", "EXT4-fs error (device sda)",
        "EXT4-fs (sda1): mounted filesystem", "audit: apparmor=\"STATUS\"", "ACPI: \\_SB_.PCI0.LPCB",
        "", "bl", "blk_update_request: critica", "blk_update_request: critical"};
    for (const char *l : lines) {
        check(uo, l, "hardware");
        // The same line behind fillers of every length up to two steps.
        for (size_t pad = 1; pad <= 33; ++pad) check(uo, std::string(pad, '-') + l, "hardware, padded");
    }
}

}  // namespace
