// The key dialect of regular-expression keys: what matches, what is invalid.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

#include <string>
#include <vector>

#include "cfile_support.h"
#include "errmon_int.h"
#include "errmon_keyindex.h"
#include "regdialect.h"
#include "sim_fixture.h"

namespace {

// Checks the key dialect from the bottom up. Table rows compile one key, match one subject and
// release the expression; further tests cover the hints for operators that are literal here, the
// limits that refuse costly keys, and the reasons given for a refusal. The last part builds whole
// monitors and key indexes and checks that a refused key does not harm its neighbours. Locale is
// process-wide state: the tests that switch to UTF-8 go back to "C" at the end, because matching
// is expected to work on bytes in both.
constexpr int kInvalid = -1;

// The tests below that need other columns declare a local struct of the same name, which hides
// this one; the byte table of the locale test uses this one again.
struct Case {
    const char *key;
    const char *subject;
    int want;  // 1 match, 0 no match, kInvalid: the key does not compile
};

// Compiles anew on each call, so the result depends on the locale in force at that moment; the
// locale test relies on this. The expression is released before returning, and a key that does not
// compile has nothing to release.
int run(const char *key, const char *subject) {
    void *re = regdialect::compile(key);
    if (re == nullptr) return kInvalid;
    int r = regdialect::match(re, subject);
    regdialect::release(re);
    return r;
}

TEST(RegDialect, Table) {
    // Declared before the table because a row keeps only a pointer into it, so the string has to
    // live as long as the rows do.
    const std::string a255(255, 'a');
    // Some rows need a second look. In "(ab)$9*c" the $9 belongs to the group and the star repeats
    // the whole group, so zero copies followed by c match "c". In "(ab)$0$" only the last $ is an
    // anchor. "[%--]" is the range from % (0x25) to - (0x2d), which includes the comma (0x2c).
    // "[a-c-e]" is the range a to c, then - and e as members, so d is not in it.
    const std::vector<Case> cases = {
        // plain text, anywhere in the subject, case-sensitive
        {"ECC", "kern.err: ECC error on DIMM", 1},
        {"ECC", "kern.err: ecc error", 0},
        {"", "anything", 1},
        // . and bracket expressions
        {"C.E", "1 CxE", 1},
        {"C.E", "CE", 0},
        {"MC[0-9]", "EDAC MC3: 1 CE", 1},
        {"MC[0-9]", "EDAC MCx", 0},
        {"MC[^0-9]", "EDAC MC3", 0},
        {"MC[^0-9]", "EDAC MCx", 1},
        {"[]x]", "a]b", 1},
        {"[^]x]", "]]]", 0},
        {"[a-]", "-", 1},
        {"[\\]", "a\\b", 1},          // backslash literal inside brackets
        {"[[:digit:]]+ CE", "12 CE", 1},
        {"[[:digit:]]+ CE", "x CE", 0},
        {"[[]", "a[b", 1},
        {"[abc", "abc", kInvalid},
        {"[", "[", kInvalid},
        {"[]", "]", kInvalid},
        {"[[:digit:]", "1", kInvalid},
        {"[[:nosuch:]]", "1", kInvalid},
        {"[[:digit:]x", "1", kInvalid},
        // repetitions
        {"ab*c", "ac", 1},
        {"ab*c", "abbbc", 1},
        {"ab+c", "ac", 0},
        {"ab+c", "abbc", 1},
        {"^a{3}$", "aaa", 1},
        {"^a{3}$", "aaaa", 0},
        {"^a{2,}$", "aaaaa", 1},
        {"^a{2,}$", "a", 0},
        {"^a{1,2}$", "aa", 1},
        {"^a{1,2}$", "aaa", 0},
        {"^a{0}b$", "b", 1},
        {"^a**$", "aaa", 1},
        {"^a*{2}$", "aaaa", 1},
        {"^(ab){2}$", "abab", 1},
        {"^(ab){2}$", "ab", 0},
        {"^(a(bc)+)+d$", "abcbcabcd", 1},
        {"a{3,1}", "aaa", kInvalid},
        {"a{256}", "a", kInvalid},
        {"a{1,256}", "a", kInvalid},
        {"a{255}", a255.c_str(), 1},
        // a repetition with nothing before it is literal, as in ed
        {"*x", "a*x", 1},
        {"*x", "ax", 0},
        {"^*x", "*x", 1},
        {"^*x", "a*x", 0},
        {"(*)", "*", 1},
        {"+1", "a+1", 1},
        {"{2}", "x{2}", 1},
        {"{3,1}", "{3,1}", 1},
        // '{' that opens no interval is literal
        {"a{", "a{", 1},
        {"a{x}", "a{x}", 1},
        {"a{,3}", "a{,3}", 1},
        {"a{1,2", "a{1,2", 1},
        {"a}", "a}", 1},
        // anchors
        {"^kern", "kern.err: x", 1},
        {"^kern", "a kern", 0},
        {"a^b", "a^b", 1},
        {"err$", "kern.err", 1},
        {"err$", "err: x", 0},
        {"a$b", "a$b", 1},
        {"$", "x", 1},
        {"^$", "", 1},
        {"^$", "x", 0},
        // groups and ( ... )$n
        {"(CE)$0 on", "1 CE on DIMM", 1},
        {"MC([0-9])$1:", "EDAC MC3: x", 1},
        {"MC([0-9])$1:", "EDAC MC$1:", 0},
        {"(ab)$9*c", "c", 1},
        {"(ab)$0$", "xab", 1},
        {"(ab)$", "abx", 0},
        {"()x", "x", 1},
        {"(ab", "ab", kInvalid},
        {"ab)", "ab)", kInvalid},
        {"(a))(", "a", kInvalid},
        // no alternation, no '?': literal characters
        {"a|b", "a", 0},
        {"a|b", "xa|by", 1},
        {"ab?", "a", 0},
        {"ab?", "ab?", 1},
        // backslash escapes the next character
        {"a\\.b", "a.b", 1},
        {"a\\.b", "axb", 0},
        {"\\(x\\)", "(x)", 1},
        {"\\*", "*", 1},
        {"\\$1", "$1", 1},
        {"\\^x", "^x", 1},
        {"\\^x", "x", 0},
        {"a\\", "a\\", kInvalid},
        // bytes beyond ASCII pass through
        {"\xc3\xa9t\xc3\xa9", "un \xc3\xa9t\xc3\xa9", 1},
        // \n is a newline
        {"a\\nb", "a\nb", 1},
        {"a\\nb", "anb", 0},
        {"^x[0-9]+\\n$", "x12\n", 1},
        // brackets as ed reads them: '[' and '\' are members, a '[' that
        // begins no well-formed class, collating symbol or equivalence
        // class is a member too
        {"[[:]", "[", 1},
        {"[[:]", ":", 1},
        {"[[:]", "x", 0},
        {"[[.]", ".", 1},
        {"[[=]", "=", 1},
        {"[[:]x", "[x", 1},
        {"[[:a]", "a", 1},
        {"[[.a.]]", "a", 1},
        {"[[=e=]x]", "x", 1},
        {"[x[:]+", "x:[", 1},
        {"[^[:]", "[", 0},
        {"[^[:]", "a", 1},
        {"[]-]", "-", 1},
        {"[]-]", "]", 1},
        {"[a-c-e]", "-", 1},
        {"[a-c-e]", "d", 0},
        {"[%--]", ",", 1},
        {"[^^]", "^", 0},
        {"[^^]", "a", 1},
        {"[^]", "^", kInvalid},  // ']' after '^' is a member: not closed
        {"[^]]", "]", 0},
        {"[^]]", "a", 1},
        {"[-^]", "^", 1},
        {"[.]", "x", 0},
        {"[*]", "*", 1},
        {"[[:upper:][:digit:]]+$", "aB7", 1},
        {"[[:upper:][:digit:]]", "ab", 0},
        {"[z-a]", "z", kInvalid},
        {"[a-[:digit:]]", "a", kInvalid},
        {"[[:digit:]-z]", "-", 1},
        // ranges are byte values
        {"[\x80-\xff]", "\xc3", 1},
        {"[\x80-\xff]", "z", 0},
        {"[^\x80-\xff]", "\xc3", 0},
    };
    for (const auto &c : cases) {
        // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the message
        // names the key and the subject.
        EXPECT_EQ(run(c.key, c.subject), c.want) << "key '" << c.key << "' subject '" << c.subject << "'";
    }
}

// Null is accepted throughout: a null key cannot be translated or compiled, a null subject or
// expression counts as no match, and releasing null does nothing. Callers may therefore release
// what a failed compile returned.
TEST(RegDialect, NullArguments) {
    std::string out;
    EXPECT_FALSE(regdialect::to_posix_ere(nullptr, out));
    EXPECT_EQ(regdialect::compile(nullptr), nullptr);
    void *re = regdialect::compile("x");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(regdialect::match(re, nullptr), 0);
    EXPECT_EQ(regdialect::match(nullptr, "x"), 0);
    regdialect::release(re);
    regdialect::release(nullptr);
}

// A key whose operator of another dialect is literal here is named with
// the way to write it; each warned key really matches its literal text and
// not what its writer meant.  Inside brackets, escaped on purpose ('\?') or
// absent, nothing is said.
TEST(RegDialect, SurprisesAreNamedWhereTheKeyMatchesSomethingElse) {
    struct Case {
        const char *key;
        std::vector<const char *> named;  // the start of each text, in order
        const char *literal;              // matched (the key as it reads here)
        const char *meant;                // what its writer wanted: not matched
    } cases[] = {
        {"(CE|UE)", {"'|' matches itself here"}, "CE|UE", "1 CE error"},
        {"CE\\|UE", {"'\\|' matches '|' here"}, "CE|UE", "UE"},
        {"colou?r", {"'?' matches itself here"}, "colou?r", "color"},
        {"x{,3}y", {"'{,' matches itself here"}, "x{,3}y", "xxy"},
        {"\\bmce\\w+", {"'\\b' matches 'b' here", "'\\w' matches 'w' here"}, "bmceww", "mce: x"},
        {"\\<edac\\>", {"'\\<' matches '<' here", "'\\>' matches '>' here"}, "<edac>", "an edac error"},
        {"cpu\\s\\d", {"'\\s' matches 's' here", "'\\d' matches 'd' here"}, "cpusd", "cpu 3"},
        {"a|b|c?", {"'|' matches itself here", "'?' matches itself here"}, "a|b|c?", "b"},
        {"\\t\\S\\W\\D\\B", {"'\\t'", "'\\S'", "'\\W'", "'\\D'", "'\\B'"}, "tSWDB", "\tx"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // One text is expected for each kind of surprise, in the order they appear in the key:
        // "a|b|c?" has two bars but gives one text for the bar and one for the question mark.
        std::vector<std::string> said = regdialect::surprises(c.key);
        ASSERT_EQ(said.size(), c.named.size());
        for (size_t i = 0; i < said.size(); ++i) {
            // rfind with position 0 can only find the text at the very start, so this is a test
            // for a prefix; the rest of the wording is free except that it must say what to write
            // instead.
            EXPECT_EQ(said[i].rfind(c.named[i], 0), 0u) << said[i];
            EXPECT_NE(said[i].find("write"), std::string::npos) << said[i];
        }
        void *re = regdialect::compile(c.key);
        ASSERT_NE(re, nullptr);
        // Both directions are needed: "colou?r" matches the text "colou?r" itself and does not
        // match "color". A hint would mislead if the key also did what its writer meant.
        EXPECT_EQ(regdialect::match(re, c.literal), 1);
        EXPECT_EQ(regdialect::match(re, c.meant), 0);
        regdialect::release(re);
    }
    // The advice for an alternation and an optional part, taken, matches.
    for (const char *advised : {"CE", "UE", "colou{0,1}r"}) {
        // An alternation is written as separate keys, so CE and UE are tried one by one.
        // "colou{0,1}r" matches "color" with zero copies of u.
        void *re = regdialect::compile(advised);
        ASSERT_NE(re, nullptr);
        // The first letter chooses the subject: only the colour key begins with a small c.
        EXPECT_EQ(regdialect::match(re, std::string(advised)[0] == 'c' ? "color" : "1 CE UE error"), 1) << advised;
        regdialect::release(re);
    }
    // The last two keys, a lone backslash and an unclosed bracket, do not compile; the scan must
    // still reach their end and give an empty list.
    for (const char *quiet : {"EDAC MC[0-9]+", "[|?]", "a\\?b", "x\\{2\\}", "[\\w]", "[^|]{2,5}", "\\.", "a{0,3}",
                              "^CPU ([0-9]+)$1 bank", "\\", "[unclosed |"})
        EXPECT_TRUE(regdialect::surprises(quiet).empty()) << quiet;
}

}  // namespace

// ------------------------------------------------------------ bounded keys

namespace {

// nested(2, "x") gives "((x))": depth counts the pairs of parentheses.
std::string nested(int depth, const std::string &inner) {
    return std::string(static_cast<size_t>(depth), '(') + inner + std::string(static_cast<size_t>(depth), ')');
}

// The operator is added to the text without grouping: repeated("x", "+", 3) gives "x+++", and with
// times 0 the atom stays alone.
std::string repeated(const std::string &atom, const std::string &op, int times) {
    std::string s = atom;
    for (int i = 0; i < times; ++i) s += op;
    return s;
}

TEST(RegDialectBounds, HostileKeysAreRefusedAndRealOnesCompile) {
    // Size and depth are limited separately, and the texts are compared in full, so a key refused
    // for the wrong reason fails the test.
    const char *kSize = "expanded size above the limit";
    const char *kDeep = "groups nested too deep";
    // The rows sit right at the limits. Size may reach 1024: 4 x 255 = 1020 passes and 5 x 255 =
    // 1275 does not. The noted sizes fit a star or plus that counts 16-fold, so "x++" is 256 and
    // "x+++" would be 4096. Optional copies count twice: ".{0,255}.{0,255}" is 2 x 510 = 1020, and
    // the five letters of xyzzy bring it to 1025. Depth may reach 32, and a repetition put on
    // another repetition adds a level: 20 groups with 13 times {1} make 20 + 12 = 32, and with 14
    // times 33.
    struct Case {
        std::string key;
        const char *reason;  // null: compiles
    } cases[] = {
        // stacked and nested repetitions, large counts
        {"x++++++++++++++++++++{3,}", kSize},
        {"(((a{255}){255}){255})", kSize},
        {"c{0,209}{0,209}++", kSize},
        {"(c{0,64}){0,64}", kSize},
        {"((.{0,16}){0,16}){0,16}y", kSize},
        {repeated("x", "+", 2), nullptr},  // 256
        {repeated("x", "+", 3), kSize},
        {repeated("x", "*", 40), kSize},
        {"^C+**++++0,r", kSize},  // found by fuzzing: minutes to compile
        {"^((C+)*){0,255}0", kSize},
        {"^(((C+)*)+){0,100}0", kSize},
        {"^((C*)*){0,2}", nullptr},  // 1024
        {"(a{255}){4}", nullptr},      // 1020
        {"(a{255}){5}", kSize},
        {".{0,255}.{0,255}", nullptr},  // optional copies weigh double: 1020
        {".{0,255}.{0,255}xyzzy", kSize},
        {"(.{0,32}){0,32}x", kSize},
        {"(.{0,16}){0,16}", nullptr},
        {"(.*.*.*.*){0,8}", nullptr},
        {"(((.+)+)+){0,255}", kSize},
        // nesting, written or made by repeated repetitions
        {nested(32, "x"), nullptr},
        {nested(33, "x"), kDeep},
        {nested(100000, "x"), kDeep},
        {repeated("a", "{1}", 32), nullptr},
        {repeated("a", "{1}", 34), kDeep},
        {nested(20, repeated("a", "{1}", 13)), nullptr},
        {nested(20, repeated("a", "{1}", 14)), kDeep},
        // length
        {std::string(1024, 'k'), nullptr},
        {std::string(1025, 'k'), kSize},
        {std::string(1000000, 'k'), kSize},
        {std::string(1200, '[') + std::string(1200, ']'), kSize},  // '[' x 1200 is one atom
        // keys of real messages
        {"EDAC MC[0-9]+: [0-9]+ [CU]E", nullptr},
        {"mce: \\[Hardware Error\\]: CPU [0-9]+: Machine Check: [0-9]+ Bank [0-9]+: [0-9a-f]{16}", nullptr},
        {"(0x[0-9a-f]{16} ){0,8}", nullptr},
        {"^kern\\.(err|crit|alert|emerg): .{0,80}(error|fail)", nullptr},
    };
    for (const auto &c : cases) {
        // Some keys have up to a million characters, so a failure shows only the first 60.
        SCOPED_TRACE("key " + c.key.substr(0, 60) + (c.key.size() > 60 ? "..." : ""));
        char reason[128] = "";
        // The check and the compiler are asked separately and have to agree: what the check
        // refuses must not compile, and what it accepts must.
        regdialect::Check got = regdialect::check_key(c.key.c_str(), reason, sizeof reason);
        void *re = regdialect::compile(c.key.c_str());
        if (c.reason == nullptr) {
            EXPECT_EQ(got, regdialect::Check::Ok) << reason;
            EXPECT_NE(re, nullptr);
        } else {
            EXPECT_EQ(got, regdialect::Check::Refused);
            EXPECT_STREQ(reason, c.reason);
            EXPECT_EQ(re, nullptr);
            // errno is read before the release below, so that call cannot change the value compile
            // left.
            EXPECT_EQ(errno, EINVAL);
        }
        // For a refused key this releases null, which is allowed.
        regdialect::release(re);
    }
}

// Each kind of fault has its own text. It reaches the user in the message about the refused key,
// so a changed wording here also changes the messages that the monitor tests compare.
TEST(RegDialectBounds, ReasonsNameTheFault) {
    struct Case {
        const char *key, *reason;
    } cases[] = {
        {"(ab", "unbalanced parenthesis"},
        {"ab)", "unbalanced parenthesis"},
        {"[ab", "unclosed bracket expression"},
        {"[z-a]", "range out of order in bracket expression"},
        {"[[:nosuch:]]", "unknown character class"},
        {"a{3,1}", "invalid repetition count"},
        {"a{256}", "invalid repetition count"},
        {"a\\", "backslash at the end of the key"},
    };
    for (const auto &c : cases) {
        // Cleared for each row, so a reason left from the row before cannot pass for this one.
        char reason[128] = "";
        EXPECT_EQ(regdialect::check_key(c.key, reason, sizeof reason), regdialect::Check::Refused) << c.key;
        EXPECT_STREQ(reason, c.reason) << c.key;
    }
    // The reason is cut to the buffer.
    char small[6];
    // Six bytes take five characters and the terminator, so "unbalanced parenthesis" becomes
    // "unbal" and the answer is still Refused.
    EXPECT_EQ(regdialect::check_key("(ab", small, sizeof small), regdialect::Check::Refused);
    EXPECT_STREQ(small, "unbal");
    // A caller that wants only the verdict may pass no buffer, with size 0.
    EXPECT_EQ(regdialect::check_key("ok", nullptr, 0), regdialect::Check::Ok);
}

// ----------------------------------------------------------------- locale

// Keys and subjects that a multibyte locale would read as characters:
// invalid UTF-8, high bytes, a three-byte character, control bytes.
const Case kByteCases[] = {
    {".", "\xff", 1},
    {"a.b", "a\xff" "b", 1},
    {"a[^x]b", "a\xc3" "b", 1},
    {"^.{3}$", "\xe2\x82\xac", 1},
    {"^.$", "\xe2\x82\xac", 0},
    {"^\xc3+$", "\xc3\xc3\xc3", 1},
    {"[\x80-\xff]{2}", "\xc3\xa9", 1},
    {"^[^a]{2}$", "\xa9\xc3", 1},
    {"\x01\x02.\x7f", "\x01\x02\x03\x7f", 1},
    {"[[:alpha:]]", "\xc3\xa9", 0},
    {"^[[:print:]]+$", "caf\xc3\xa9", 0},
    {"EDAC.*CE", "EDAC \xfe\xff\x80 CE", 1},
};

TEST(RegDialectLocale, AUtf8ClientMatchesExactlyWhatACClientMatches) {
    // The first pass fixes the results in the C locale, in which a program starts; the second must
    // give the same ones. The three bytes e2 82 ac are one character in UTF-8, yet "^.{3}$" has to
    // match them and "^.$" must not in both passes.
    for (const auto &c : kByteCases) EXPECT_EQ(run(c.key, c.subject), c.want) << "C locale, key " << c.key;
    // The test needs this locale to be installed; without it the second pass would only repeat the
    // first.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    for (const auto &c : kByteCases) EXPECT_EQ(run(c.key, c.subject), c.want) << "UTF-8 locale, key " << c.key;
    // Compiled in one locale, run in the other.
    void *re = regdialect::compile("a.b");
    // Does two jobs: the expression compiled under UTF-8 is now matched under C, and the following
    // tests get the C locale back.
    setlocale(LC_ALL, "C");
    EXPECT_EQ(regdialect::match(re, "a\xff" "b"), 1);
    regdialect::release(re);
}

}  // namespace

// ------------------------------------------------- keys of a monitor

namespace {

using testkit::captured;

// Building a monitor takes a callback, but these tests call the matching functions directly and
// look at their results, so it has nothing to do.
void ignore_event(em_event_t *) {}

// The bool tells whether the search itself could be carried out, not whether a key matched: a
// message without a match also gives true, with the kind None.
KeyMatch find(const em_keyindex *ix, const char *msg) {
    KeyMatch m;
    EXPECT_TRUE(em_keyindex_find(ix, msg, m));
    return m;
}

class MonitorKeys : public testkit::SimTest {};

TEST_F(MonitorKeys, RefusedKeysAreReportedOnceAndCostOnlyThemselves) {
    cftest::TempDir dir;
    // The first group joins an invalid and a valid expression, the second stands alone. A group
    // counts as a whole, so the fault in "[z-a]" takes the valid "CE" with it.
    std::string conf = dir.write("k.conf",
                                 "REGEX_KEY: \"[z-a]\", \"CE\"\n"
                                 "REGEX_KEY: \"DIMM[0-9]+ UE\"\n");
    // The invalid keys stand before the valid one, so a build that stopped at the first refusal
    // would lose the valid key and the file.
    ArrayOptions::List opts{{KRO_EM_OPT_REGEX_KEY, "[z-a]"},
                            {KRO_EM_OPT_REGEX_KEY, "x++++++++++++++++++++{3,}"},
                            {KRO_EM_OPT_REGEX_KEY, "EDAC MC[0-9]+: [0-9]+ CE"},
                            {KRO_EM_OPT_CONF_FILE, conf}};
    ArrayOptions src(opts);
    // Refused keys do not make the build fail: a monitor comes back with the keys that are left.
    uopts_t *uo = em_build_monitor(KRO_EM_GEN, ignore_event, src);
    ASSERT_NE(uo, nullptr);
    auto m = captured();
    std::vector<std::string> errors;
    // Only errors are collected, so messages of another level do not disturb the comparison.
    for (auto &x : m)
        if (x.level == KRO_MSG_ERROR) errors.push_back(x.text);
    // The options report first, in the order given, and the file after them. The same "[z-a]" is
    // reported twice because it came from two places, and the file's text also says that the group
    // is gone.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Regular expression key \"[z-a]\" refused: range out of order in bracket expression\n",
                          "Regular expression key \"x++++++++++++++++++++{3,}\" refused: expanded size above the limit\n",
                          "Regular expression key \"[z-a]\" in error monitor conf file " + conf +
                              " refused: range out of order in bracket expression; its group ignored\n"}));
    // The valid keys stay, compiled: the monitor keeps its fast path.
    ASSERT_EQ(uo->uo_nregex_keys, 1);
    EXPECT_STREQ(uo->uo_regex_keys[0], "EDAC MC[0-9]+: [0-9]+ CE");
    ASSERT_NE(uo->uo_keyindex, nullptr);
    // The sum is checked rather than each part, so it does not matter which of the two fast ways a
    // key takes. always must be 0: no key may be left that is tried on every message.
    KeyIndexStats st = em_keyindex_stats(uo->uo_keyindex);
    EXPECT_EQ(st.exact + st.prefilter, 2);  // the key and the file's valid group
    EXPECT_EQ(st.always, 0);
    // Matched by the expression from the options; the next message has no count before CE and is
    // found through the file's remaining group, which the kind ConfRegex shows.
    KeyMatch a = find(uo->uo_keyindex, "EDAC MC0: 1 CE on DIMM0");
    EXPECT_EQ(a.kind, MatchKind::Regex);
    KeyMatch b = find(uo->uo_keyindex, "EDAC MC0: DIMM3 UE");
    EXPECT_EQ(b.kind, MatchKind::ConfRegex);
    EXPECT_STREQ(b.key, "DIMM[0-9]+ UE");
    // "CE" alone would match this message, so None proves that its group was dropped as a whole.
    EXPECT_EQ(find(uo->uo_keyindex, "zzz CE").kind, MatchKind::None);
    em_free_monitor(uo);
}

TEST_F(MonitorKeys, AnIndexSkipsAKeyItCannotCompile) {
    // Keys that never went through registration's check still leave the
    // index to the others.
    char k0[] = "[z-a]", k1[] = "b+c";
    // The list is closed by a null pointer and also counted in uo_nregex_keys, where the null is
    // not included.
    char *keys[] = {k0, k1, nullptr};
    // Filled by hand instead of by em_build_monitor(), so the invalid key reaches the index
    // without being checked first. The other fields are zero, which means no keywords and no
    // configuration groups.
    uopts_t uo{};
    uo.uo_regex_keys = keys;
    uo.uo_nregex_keys = 2;
    em_keyindex *ix = em_keyindex_build(&uo);
    ASSERT_NE(ix, nullptr);
    KeyMatch m = find(ix, "abbbc");
    EXPECT_EQ(m.kind, MatchKind::Regex);
    // This compares addresses, not text: the match hands back the caller's own key pointer, so k1
    // has to outlive the use of the result.
    EXPECT_EQ(m.key, k1);
    EXPECT_EQ(find(ix, "z").kind, MatchKind::None);
    em_keyindex_free(ix);
}

TEST_F(MonitorKeys, AUtf8ClientMatchesMessagesAsACClientDoes) {
    cftest::TempDir dir;
    std::string conf = dir.write("u.conf",
                                 "KEYWORDS: \"\xc9t\xc9\", \"erreur\"\n"
                                 "REGEX_KEY: \"^sda: .{2} sector\"\n");
    // The keys hold bytes that are not valid UTF-8, in a keyword, in expressions and in the file,
    // so that each kind of matching meets them.
    ArrayOptions::List opts{{KRO_EM_OPT_KEYWORD, "\xff\xfe fault"},
                            {KRO_EM_OPT_REGEX_KEY, "bank [^0-9]+ CE"},
                            {KRO_EM_OPT_REGEX_KEY, "DIMM\\n"},
                            {KRO_EM_OPT_CONF_FILE, conf}};
    // Lower-casing touches ASCII letters only: the T between two c9 bytes is lowered and the group
    // matches, while e9 is not taken for the small form of c9. ".{2}" counts bytes, so e2 82 fits
    // and the three bytes e2 82 ac do not. A group from the file reports its first key, even
    // though all of its keywords had to be found.
    struct Want {
        const char *msg;
        MatchKind kind;
        const char *key;
    } wants[] = {
        {"x \xff\xfe FAULT", MatchKind::Keyword, "\xff\xfe fault"},
        {"bank \xe9\xff CE", MatchKind::Regex, "bank [^0-9]+ CE"},
        {"bank \xc3\xa9 CE", MatchKind::Regex, "bank [^0-9]+ CE"},
        {"bank 7 CE", MatchKind::None, nullptr},
        {"EDAC DIMM\nnext", MatchKind::Regex, "DIMM\\n"},
        {"\xc9T\xc9 ERREUR", MatchKind::ConfKeyword, "\xc9t\xc9"},
        {"\xe9t\xe9 erreur", MatchKind::None, nullptr},
        {"sda: \xe2\x82 sector 9", MatchKind::ConfRegex, "^sda: .{2} sector"},
        {"sda: \xe2\x82\xac sector 9", MatchKind::None, nullptr},
    };
    // The monitor is built again under each locale, so its keys are compiled as well as matched
    // there.
    for (const char *loc : {"C", "C.UTF-8"}) {
        ASSERT_NE(setlocale(LC_ALL, loc), nullptr);
        ArrayOptions src(opts);
        uopts_t *uo = em_build_monitor(KRO_EM_GEN, ignore_event, src);
        ASSERT_NE(uo, nullptr);
        ASSERT_NE(uo->uo_keyindex, nullptr);
        for (const auto &w : wants) {
            SCOPED_TRACE(std::string(loc) + " locale, message " + w.msg);
            // The matching functions take a writable buffer, so each message is copied out of its
            // literal.
            std::string buf = w.msg;
            em_event_t ev{};
            // The usual way and the plain one must agree on the kind and on the key, so a
            // difference between the two shows up as well as a dependence on the locale.
            EXPECT_EQ(em_match_message(uo, buf.data(), &ev), w.kind);
            // Two null pointers count as equal here; for a message without a match, the key in the
            // zeroed event must still be null.
            EXPECT_STREQ(ev.ev_key, w.key);
            em_event_t ev2{};
            EXPECT_EQ(em_match_plain(uo, buf.data(), &ev2), w.kind);
            EXPECT_STREQ(ev2.ev_key, w.key);
        }
        em_free_monitor(uo);
    }
    // The locale belongs to the whole process, so it is put back for whatever runs next.
    setlocale(LC_ALL, "C");
}

}  // namespace
