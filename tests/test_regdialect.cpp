// The key dialect of regular-expression keys: what matches, what is invalid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regdialect.h"

namespace {

constexpr int kInvalid = -1;

struct Case {
    const char *key;
    const char *subject;
    int want;  // 1 match, 0 no match, kInvalid: the key does not compile
};

int run(const char *key, const char *subject) {
    void *re = regdialect::compile(key);
    if (re == nullptr) return kInvalid;
    int r = regdialect::match(re, subject);
    regdialect::release(re);
    return r;
}

TEST(RegDialect, Table) {
    const std::string a255(255, 'a');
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
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.key, c.subject), c.want) << "key '" << c.key << "' subject '" << c.subject << "'";
    }
}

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

}  // namespace
