// Monitor configuration files: the grammar, the loader's lookup, messages
// and memory handling, the group matchers and the file pass.  (The shipped
// files are tried against kernel messages in test_conf_corpus.cpp.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "cfile_support.h"
#include "errmon_int.h"
#include "errmon_keyindex.h"
#include "host.h"
#include "krotest.h"
#include "sim_host.h"
#include "viradode.h"

using namespace cftest;
using vhost::host;

namespace {

// Drives the loader and the matchers of monitor configuration files on a simulated host that
// counts allocations and can fail one. load hands a copied name to get_load_cfile and gathers the
// messages; a record that loads owns that name, and free_record releases both. Monitor puts loaded
// records into a uopts_t and calls em_match_cfiles directly, with record_event storing what the
// callback saw until take_seen empties the list. Tests that register a real monitor inject console
// lines, wait for the drain and shut the monitor down before they take the list.
std::string reading_text(const std::string &path) {
    return "Reading error monitor config file " + path + " ...\n";
}
std::string syntax_text(const std::string &path) {
    return "Syntax error in error monitor conf file " + path + " ignored\n";
}

// Result of one load. A non-null cf belongs to the caller, who passes it to free_record; messages
// holds copies in the order of emission.
struct Loaded {
    cfkeys_t *cf = nullptr;
    std::vector<Message> messages;
    // Counts by the fixed beginning of the text, because the path after it differs between tests.
    // The reading notice and the refusals begin differently and are left out.
    int syntax_errors() const {
        return static_cast<int>(std::count_if(messages.begin(), messages.end(), [](const Message &m) {
            return m.text.rfind("Syntax error in error monitor conf file ", 0) == 0;
        }));
    }
};

// Load name through get_load_cfile and capture what it emits.  The copy of
// the name is released here when the load fails.
Loaded load(const std::string &name) {
    Loaded r;
    krotest_capture_start();
    char *copy = copy_name(name);
    r.cf = get_load_cfile(copy);
    krotest_capture_stop();
    // The captured texts are still readable after the stop. They are copied now because the next
    // capture replaces them.
    r.messages = captured();
    // After a successful load the record owns the name, so freeing it here as well would release
    // it twice.
    if (r.cf == nullptr) host().mem_free(copy);
    return r;
}

// ------------------------------------------------------- callback record

struct Seen {
    // Kept beside cfname because a null file name, which marks a key of the monitor itself, would
    // otherwise look like an empty one.
    bool cfname_null;
    std::string cfname;
    std::string msg;
    std::string key;
    // The address as the event gave it, to check that the key is the string inside the loaded
    // record. It must not be read once that record is freed.
    const char *key_ptr;
};
// Guards g_seen, since a registered monitor may call record_event from its own thread while the
// test thread takes the list.
std::mutex g_seen_lock;
std::vector<Seen> g_seen;

// Copies the strings during the callback because the tests look at them after it has returned,
// when the message buffer may have been reused. A null string is stored as an empty one.
void record_event(em_event_t *ev) {
    std::lock_guard<std::mutex> g(g_seen_lock);
    g_seen.push_back({ev->ev_cfname == nullptr, ev->ev_cfname ? ev->ev_cfname : "",
                      ev->ev_msg ? ev->ev_msg : "", ev->ev_key ? ev->ev_key : "", ev->ev_key});
}

// Swapping under the lock returns the callbacks since the previous call and leaves the list empty.
// A test that skipped this would pass its events on to the next test in the same process.
std::vector<Seen> take_seen() {
    std::lock_guard<std::mutex> g(g_seen_lock);
    std::vector<Seen> out;
    out.swap(g_seen);
    return out;
}

// A monitor record holding loaded files, for driving the matchers directly.
struct Monitor {
    uopts_t uo{};
    std::vector<cfkeys_t *> files;
    Monitor() { uo.uo_callback = record_event; }
    // The monitor owns the records given to add, so a test that uses it must not free them itself.
    ~Monitor() {
        for (cfkeys_t *cf : files) free_record(cf);
    }
    void add(cfkeys_t *cf) {
        files.push_back(cf);
        refresh();
    }
    // Has to run after a change to files: push_back may move the storage of ptrs, which would
    // leave uo_cfkeys dangling. The closing null entry is not part of the count, so two files give
    // three pointers and uo_ncfkeys 2.
    void refresh() {
        ptrs = files;
        ptrs.push_back(nullptr);
        uo.uo_cfkeys = ptrs.data();
        uo.uo_ncfkeys = static_cast<int>(files.size());
    }
    // The matcher takes a writable, null-terminated buffer, so the text is copied and the
    // terminator added by hand. As a member, buf stays alive after the call, until the next match
    // refills it.
    MatchKind match(const std::string &text, em_event_t *ev) {
        buf.assign(text.begin(), text.end());
        buf.push_back('\0');
        return em_match_cfiles(&uo, buf.data(), ev);
    }
    std::vector<cfkeys_t *> ptrs;
    std::vector<char> buf;
};

// Value-initialisation nulls the pointers and clears ev_stop, so a test can tell afterwards
// whether the matcher filled them in.
em_event_t fresh_event() {
    em_event_t ev{};
    ev.ev_type = KRO_EM_GEN;
    return ev;
}

}  // namespace

// ------------------------------------------------------------- grammar

struct GrammarCase {
    const char *what;
    std::string text;
    // Expected groups in file order, without empty strings and without anything from a rejected
    // line.
    Groups keywords;
    Groups regex_keys;
    // Errors are counted per piece, not per line: a bad line that is read in two pieces can count
    // twice.
    int syntax_errors;
};

// Puts each text through a complete load. The messages must be the verbose reading notice followed
// by the syntax errors and nothing else, so a case with 2 errors has 3 messages.
TEST(CfileGrammar, LinesYieldGroupsOrSyntaxErrors) {
    vhost::SimHostScope sim;
    TempDir dir;

    // A line of exactly 1022 bytes and its newline: one piece and a blank one.
    std::string exact = "KEYWORDS: \"x\"";
    // The 13 bytes of text get 1009 blanks. The newline added in the table then falls just beyond
    // the first piece and has to pass as blank, not as an error.
    exact += std::string(1022 - exact.size(), ' ');
    // 11 bytes before the letters, 1100 letters, a quote and a newline make 1113 bytes. The first
    // piece of 1022 never closes its string and the other 91 bytes begin with no known prefix,
    // hence the 2 errors expected below.
    std::string overlong = "KEYWORDS: \"" + std::string(1100, 'y') + "\"\n";

    std::string many_strings = "KEYWORDS: ";
    std::vector<std::string> many;
    // The finished line has 859 bytes with its newline and so is still read as one piece. More or
    // longer names could push it past 1022 bytes, and the case would then test the cutting of
    // lines instead.
    for (int i = 0; i < 120; ++i) {
        many.push_back("k" + std::to_string(i));
        many_strings += (i ? ", \"" : "\"") + many.back() + "\"";
    }
    many_strings += "\n";

    std::string many_groups;
    Groups many_kw, many_re;
    // The first 70 rounds alternate between the two kinds, so both lists grow during the same load
    // and each must still keep its own file order.
    for (int i = 0; i < 140; ++i) {
        many_groups += "KEYWORDS: \"w" + std::to_string(i) + "\"\n";
        many_kw.push_back({"w" + std::to_string(i)});
        if (i < 70) {
            many_groups += "REGEX_KEY: \"r" + std::to_string(i) + "\"\n";
            many_re.push_back({"r" + std::to_string(i)});
        }
    }

    // A line gives a whole group, nothing, or an error, but never part of a group. A backslash is
    // special only before a quote: the text a\" leaves its string open because the quote is
    // escaped, while two backslashes before an x stay two.
    const std::vector<GrammarCase> cases = {
        {"comments and blank lines only", "# a\n\n   \n\t# KEYWORDS: \"x\"\n", {}, {}, 0},
        {"indented comment", "   # KEYWORDS: \"x\"\nKEYWORDS: \"a\"\n", {{"a"}}, {}, 0},
        {"lower-case and mixed-case prefixes",
         "keywords: \"a\"\nregex_key: \"b\"\nKeyWords:\"c\"\nREGEX_key:\t\"d\"\n",
         {{"a"}, {"c"}}, {{"b"}, {"d"}}, 0},
        {"white space before the colon", "KEYWORDS : \"a\"\nREGEX_KEY\t: \"b\"\n", {}, {}, 2},
        {"prefix with nothing after it", "KEYWORDS:   \t\nREGEX_KEY:", {}, {}, 0},
        {"bare word", "KEYWORDS: abc\nREGEX_KEY: a\"b\"\n", {}, {}, 2},
        {"unknown beginning", "FOO: \"a\"\nKEYWORD: \"a\"\n\"a\"\n", {}, {}, 3},
        {"two strings without a comma", "KEYWORDS: \"a\" \"b\"\n", {}, {}, 1},
        {"two commas", "KEYWORDS: \"a\",,\"b\"\nKEYWORDS: \"a\", ,\"b\"\nKEYWORDS: ,\"a\"\n", {}, {}, 3},
        {"a comment after the last string", "KEYWORDS: \"a\", \"b\" # note\n", {}, {}, 1},
        {"a word after the last string", "KEYWORDS: \"a\" b\n", {}, {}, 1},
        {"unclosed string", "KEYWORDS: \"a\", \"b\nKEYWORDS: \"c\"\n", {{"c"}}, {}, 1},
        {"trailing comma", "KEYWORDS: \"a\", \"b\",\nKEYWORDS: \"c\" ,  \t\n", {{"a", "b"}, {"c"}}, {}, 0},
        {"empty strings only", "KEYWORDS: \"\", \"\"\nREGEX_KEY: \"\"\n", {}, {}, 0},
        {"empty strings among others", "KEYWORDS: \"\", \"x\", \"\", \"y\"\n", {{"x", "y"}}, {}, 0},
        {"backslash-quote and other backslashes",
         R"(KEYWORDS: "say \"hi\"", "a\b", "\\x", "end\"")" "\n",
         {{"say \"hi\"", "a\\b", "\\\\x", "end\""}}, {}, 0},
        {"a string cannot end in a backslash", R"(KEYWORDS: "a\")" "\n", {}, {}, 1},
        {"commas, # and white space inside strings are kept",
         "KEYWORDS: \" a, #b \",\"\tc\"\n", {{" a, #b ", "\tc"}}, {}, 0},
        {"all white space kinds", "\t\v\f\r KEYWORDS:\t\"a\"\r,\f\"b\"\v\r\n", {{"a", "b"}}, {}, 0},
        {"last line without a newline", "KEYWORDS: \"a\"\nREGEX_KEY: \"b+\"", {{"a"}}, {{"b+"}}, 0},
        {"error discards earlier strings of its line only",
         "KEYWORDS: \"a\"\nKEYWORDS: \"b\", \"c\" x\nREGEX_KEY: \"d\"\n", {{"a"}}, {{"d"}}, 1},
        {"a line of exactly 1022 bytes", exact + "\n", {{"x"}}, {}, 0},
        {"a line longer than 1022 bytes is two pieces", overlong + "KEYWORDS: \"z\"\n", {{"z"}}, {}, 2},
        {"more than 63 strings in a group", many_strings, {many}, {}, 0},
        {"more than 63 groups of one kind", many_groups, many_kw, many_re, 0},
    };

    for (const GrammarCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.write("g.conf", c.text);
        long before = sim->live_allocs();
        Loaded r = load(path);
        ASSERT_NE(r.cf, nullptr);
        EXPECT_STREQ(r.cf->cf_name, path.c_str());
        // A file without groups of a kind still gets a list, whose first entry is null, so code
        // that walks the lists needs no check for a missing one.
        ASSERT_NE(r.cf->cf_keywords, nullptr);
        ASSERT_NE(r.cf->cf_regex_keys, nullptr);
        EXPECT_EQ(groups_of(r.cf->cf_keywords), c.keywords);
        EXPECT_EQ(groups_of(r.cf->cf_regex_keys), c.regex_keys);
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages[0].level, KRO_MSG_VERBOSE);
        EXPECT_EQ(r.messages[0].text, reading_text(path));
        EXPECT_EQ(r.syntax_errors(), c.syntax_errors);
        EXPECT_EQ(static_cast<int>(r.messages.size()), 1 + c.syntax_errors);
        for (size_t i = 1; i < r.messages.size(); ++i) {
            EXPECT_EQ(r.messages[i].level, KRO_MSG_ERROR);
            EXPECT_EQ(r.messages[i].text, syntax_text(path));
        }
        free_record(r.cf);
        EXPECT_EQ(sim->live_allocs(), before);  // the name went with the record
    }
}

// --------------------------------------------------------------- lookup

// The simulated host with the shipped directory's files in a test's own
// directory.
class ShippedIn : public vhost::SimHost {
public:
    explicit ShippedIn(fs::path dir) : dir_(std::move(dir)) {}
    // Redirects just the paths below the shipped directory, so shipped/mce.conf is read from
    // dir_/mce.conf. Other paths go through unchanged, which lets a name with a slash reach the
    // current directory. The loader does not notice the change and reports the path it asked for.
    vhost::File *file_open(const char *path) override {
        std::string p = path, shipped = std::string(em_shipped_conf_dir()) + "/";
        if (p.rfind(shipped, 0) == 0) p = (dir_ / p.substr(shipped.size())).string();
        return SimHost::file_open(p.c_str());
    }

private:
    fs::path dir_;
};

// A bare name is one of the shipped files, at their absolute place, never
// a file of the current directory; a name with a slash is opened as given.
TEST(CfileLoad, BareNameIsShippedNameWithSlashAsGiven) {
    TempDir dir;
    ASSERT_EQ(em_shipped_conf_dir()[0], '/');
    dir.write("shipped/mce.conf", "KEYWORDS: \"shipped\"\n");
    dir.write("shipped/odd%s.conf", "KEYWORDS: \"odd\"\n");
    dir.write("lib/conf/mce.conf", "KEYWORDS: \"from lib\"\n");
    dir.write("bin/mce.conf", "KEYWORDS: \"planted\"\n");
    dir.write("bin/here.conf", "KEYWORDS: \"planted\"\n");
    ShippedIn sim(dir.path() / "shipped");
    // The host is installed by hand instead of through SimHostScope, so the test has to put the
    // default back itself at its end.
    vhost::set_host(&sim);
    fs::path old = fs::current_path();
    // The current directory now holds its own mce.conf and here.conf. A loader that looked up bare
    // names here would return the key "planted" instead of "shipped".
    fs::current_path(dir.path() / "bin");
    const std::string shipped = em_shipped_conf_dir();

    // opened is the path the reading notice must show. It differs from name for bare names, while
    // cf_name has to keep the name as registered in both cases.
    struct Case {
        std::string name, opened;
        Groups keywords;
    } cases[] = {
        {"mce.conf", shipped + "/mce.conf", {{"shipped"}}},
        {"./mce.conf", "./mce.conf", {{"planted"}}},
        {"../lib/conf/mce.conf", "../lib/conf/mce.conf", {{"from lib"}}},
        {"odd%s.conf", shipped + "/odd%s.conf", {{"odd"}}},  // a percent sign named literally
    };
    std::vector<cfkeys_t *> loaded;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded r = load(c.name);
        ASSERT_NE(r.cf, nullptr);
        loaded.push_back(r.cf);
        EXPECT_EQ(std::string(r.cf->cf_name), c.name);  // the name as registered
        EXPECT_EQ(groups_of(r.cf->cf_keywords), c.keywords);
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0].text, reading_text(c.opened));
    }

    // Found nowhere (here.conf is only in the current directory): no
    // record, no message, nothing left allocated.
    for (const char *name : {"here.conf", "missing.conf"}) {
        long before = sim.live_allocs();
        Loaded missing = load(name);
        EXPECT_EQ(missing.cf, nullptr) << name;
        EXPECT_TRUE(missing.messages.empty()) << name;
        EXPECT_EQ(sim.live_allocs(), before) << name;
    }
    EXPECT_EQ(get_load_cfile(nullptr), nullptr);

    // The records are released while the host that allocated them is still installed; after
    // set_host(nullptr) their memory would go to a different host.
    for (cfkeys_t *cf : loaded) free_record(cf);
    fs::current_path(old);
    vhost::set_host(nullptr);
}

// A file is loaded whole up to 1 MiB, 4096 groups and 8192 keys and
// refused past any of them with a message (the compiled keys would cost
// minutes and gigabytes); NUL bytes count, and a FIFO is not read at all.
TEST(CfileLoad, FilesBeyondTheBoundsAreRefusedWithAMessage) {
    vhost::SimHostScope sim;
    TempDir dir;
    auto lines = [](size_t n, const std::string &line) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += line;
        return s;
    };
    // A line is a #, 510 letters and a newline, 512 bytes in all, and 2048 of them make exactly
    // 1048576. As they are comments, they add no groups or keys, so the size is the one bound this
    // text can reach.
    std::string mib = lines(2048, "#" + std::string(510, 'c') + "\n");
    ASSERT_EQ(mib.size(), size_t{1} << 20);
    // 819 of these lines hold 8190 keys, so a last line with two keys reaches 8192 and one with
    // three reaches 8193. That makes 820 groups, well below the bound of 4096, which therefore
    // cannot be the cause of a refusal.
    std::string tenkeys = "KEYWORDS: \"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\",\"j\"\n";
    std::string fifo = (dir.path() / "fifo.conf").string();
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader that opened
    // it like a plain file would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The case of 4097 groups mixes 2048 keyword groups with 2049 regular-expression groups.
    // Neither kind passes 4096 alone, which shows that the bound applies to their sum.
    struct Case {
        std::string name, text;
        const char *refused;  // null: loads
    } cases[] = {
        {"1mib.conf", mib, nullptr},
        {"1mib+1.conf", mib + "\n", "larger than 1048576 bytes"},
        {"nuls.conf", std::string(2 << 20, '\0'), "larger than 1048576 bytes"},
        {"4096groups.conf", lines(4096, "KEYWORDS: \"k\"\n"), nullptr},
        {"4097groups.conf", lines(2048, "KEYWORDS: \"k\"\n") + lines(2049, "REGEX_KEY: \"r\"\n"),
         "more than 4096 key groups"},
        {"8192keys.conf", lines(819, tenkeys) + "KEYWORDS: \"a\",\"b\"\n", nullptr},
        {"8193keys.conf", lines(819, tenkeys) + "KEYWORDS: \"a\",\"b\",\"c\"\n", "more than 8192 keys"},
        {"fifo.conf", "", "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.name == "fifo.conf" ? fifo : dir.write(c.name, c.text);
        long before = sim->live_allocs();
        Loaded r = load(path);
        if (c.refused == nullptr) {
            ASSERT_NE(r.cf, nullptr);
            EXPECT_EQ(r.messages.size(), 1u);  // reading it, nothing else
            free_record(r.cf);
            continue;
        }
        EXPECT_EQ(r.cf, nullptr);
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages.back().level, KRO_MSG_ERROR);
        // The last message is compared because a refusal found while reading can follow the
        // reading notice.
        EXPECT_EQ(r.messages.back().text, "Error monitor conf file " + path + " refused: " + c.refused + "\n");
        EXPECT_EQ(sim->live_allocs(), before);
    }
}

TEST(CfileLoad, LongPathIsCutInTheMessage) {
    vhost::SimHostScope sim;
    TempDir dir;
    dir.write("long.conf", "KEYWORDS: \"a\"\n");
    // A readable name of about 1010 characters through a chain of "./".
    std::string name = dir.path().string() + "/";
    while (name.size() < 1000) name += "./";
    name += "long.conf";
    ASSERT_LT(name.size(), 1024u);
    Loaded r = load(name);
    ASSERT_NE(r.cf, nullptr);
    ASSERT_EQ(r.messages.size(), 1u);
    // The notice puts 34 characters before the name and 5 after it, so a name of 1009 characters
    // makes 1048. Messages end at 1023, which cuts off the end of the name and the newline,
    // although the name itself is short enough to be opened.
    EXPECT_EQ(r.messages[0].text, reading_text(name).substr(0, 1023));
    free_record(r.cf);
}

TEST(CfileLoad, NamesThatDoNotFitAndDirectoriesAreRefusedWithAMessage) {
    vhost::SimHostScope sim;
    TempDir dir;
    dir.write("sub/x.conf", "KEYWORDS: \"a\"\n");
    // A readable name of 1024 characters or more through a chain of "./":
    // cut to 1023 it would name another file.
    std::string name = dir.path().string() + "/";
    while (name.size() < 1020) name += "./";
    name += "sub/x.conf";
    ASSERT_GE(name.size(), 1024u);
    // Shows that the system can read the file under this name, so the refusal below comes from the
    // length and not from a missing file.
    ASSERT_EQ(access(name.c_str(), R_OK), 0);

    struct Case {
        std::string name, text;
    } cases[] = {
        {name, "Error monitor conf file name too long, ignored: " + name + "\n"},
        {dir.path().string() + "/sub", "Error monitor conf file " + dir.path().string() + "/sub is a directory, ignored\n"},
        {std::string(3000, 'n'), "Error monitor conf file name too long, ignored: " + std::string(3000, 'n') + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 80));
        long before = sim->live_allocs();
        Loaded r = load(c.name);
        EXPECT_EQ(r.cf, nullptr);
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0].level, KRO_MSG_ERROR);
        // The text for the name of 3000 letters loses its end and its newline at 1023 characters,
        // while substr leaves a shorter text as it is.
        EXPECT_EQ(r.messages[0].text, c.text.substr(0, 1023));
        EXPECT_EQ(sim->live_allocs(), before);
    }
}

TEST(CfileLoad, RefusedRegexKeyIsReportedOnceAndItsGroupNeverMatches) {
    vhost::SimHostScope sim;
    TempDir dir;
    std::string path = dir.write("bad.conf",
                                 "REGEX_KEY: \"EDAC MC[0-9]+\", \"[z-a]\"\n"
                                 "REGEX_KEY: \"x{3,}{3,}{3,}{3,}{3,}{3,}\"\n"
                                 "REGEX_KEY: \"CE on [[:]\"\n"
                                 "KEYWORDS: \"fan\"\n");
    Loaded r = load(path);
    ASSERT_NE(r.cf, nullptr);
    // A refused group keeps its place and its strings in the record; it is the matching that
    // leaves it out.
    EXPECT_EQ(groups_of(r.cf->cf_regex_keys),
              (Groups{{"EDAC MC[0-9]+", "[z-a]"}, {"x{3,}{3,}{3,}{3,}{3,}{3,}"}, {"CE on [[:]"}}));
    EXPECT_EQ(groups_of(r.cf->cf_keywords), (Groups{{"fan"}}));
    ASSERT_EQ(r.messages.size(), 3u);  // reading, then one per refused group
    EXPECT_EQ(r.messages[1].text, "Regular expression key \"[z-a]\" in error monitor conf file " + path +
                                      " refused: range out of order in bracket expression; its group ignored\n");
    EXPECT_EQ(r.messages[2].text, "Regular expression key \"x{3,}{3,}{3,}{3,}{3,}{3,}\" in error monitor conf file " +
                                      path + " refused: expanded size above the limit; its group ignored\n");
    EXPECT_EQ(r.messages[2].level, KRO_MSG_ERROR);
    // Neither refused group matches, through the compiled keys or the plain
    // matchers; the valid one does.
    uopts_t uo{};
    // A uopts_t set up by hand needs the null-terminated file list, the count without the null,
    // and a callback, since a match calls it. All three are in place before the key index is built
    // from the structure.
    cfkeys_t *files[] = {r.cf, nullptr};
    uo.uo_cfkeys = files;
    uo.uo_ncfkeys = 1;
    uo.uo_callback = [](em_event_t *) {};
    uo.uo_keyindex = em_keyindex_build(&uo);
    ASSERT_NE(uo.uo_keyindex, nullptr);
    // Both matchers run on the same texts, because the compiled keys and the plain path have to
    // agree on which groups are out of use.
    for (auto match : {em_match_message, em_match_plain}) {
        // The first text satisfies "EDAC MC[0-9]+", the valid half of the first group. It must
        // still not match, since the refused "[z-a]" takes the whole group with it.
        for (const char *msg : {"EDAC MC0 z", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
            std::string m = msg;
            em_event_t ev{};
            EXPECT_EQ(match(&uo, m.data(), &ev), MatchKind::None) << msg;
        }
        // The valid expression ends in a bracket expression that holds [ and :, so the [ at the
        // end of this text satisfies it.
        std::string m = "EDAC CE on [";
        em_event_t ev{};
        EXPECT_EQ(match(&uo, m.data(), &ev), MatchKind::ConfRegex);
    }
    em_keyindex_free(uo.uo_keyindex);
    free_record(r.cf);
}

// ---------------------------------------------------- memory exhaustion

TEST(CfileLoad, EachAllocationFailureIsReportedAndLeavesNothing) {
    vhost::SimHostScope sim;
    TempDir dir;
    // Enough to enlarge both lists and a group past 32 and 64 entries.
    std::string text = "KEYWORDS: ";
    // The 70 strings make a line of 489 bytes, which is still one piece, so they all land in one
    // group and force it to grow.
    for (int i = 0; i < 70; ++i) text += (i ? ", \"s" : "\"s") + std::to_string(i) + "\"";
    text += "\n";
    for (int i = 0; i < 70; ++i) text += "KEYWORDS: \"k" + std::to_string(i) + "\", \"x\"\n";
    for (int i = 0; i < 40; ++i) text += "REGEX_KEY: \"r" + std::to_string(i) + "\"\n";
    std::string path = dir.write("mem.conf", text);

    // Allocations of one clean load.
    char *name = copy_name(path);
    // Counting starts after copy_name, so per_load covers the loader's own allocations and not the
    // name.
    long start = sim->alloc_count();
    cfkeys_t *clean = get_load_cfile(name);
    ASSERT_NE(clean, nullptr);
    long per_load = sim->alloc_count() - start;
    Groups want_kw = groups_of(clean->cf_keywords);
    free_record(clean);

    long n = 1;
    // Fails the first allocation of a load, then the second, and so on. A load with per_load
    // allocations has none left to fail when n is per_load + 1, so that round succeeds and ends
    // the loop.
    for (;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        char *copy = copy_name(path);
        // Taken after the copy was made: on failure the name stays with the caller, so the count
        // has to come back to a value that still includes it.
        long before = sim->live_allocs();
        sim->fail_alloc_at(n);
        krotest_capture_start();
        cfkeys_t *cf = get_load_cfile(copy);
        krotest_capture_stop();
        // In the last round the armed allocation was not reached. Left armed, it would hit some
        // later allocation outside the load.
        sim->fail_alloc_at(0);
        std::vector<Message> msgs = captured();
        if (cf != nullptr) {
            EXPECT_EQ(groups_of(cf->cf_keywords), want_kw);
            free_record(cf);
            break;
        }
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back().level, KRO_MSG_ERROR);
        EXPECT_EQ(msgs.back().text,
                  "Internal Error: System call malloc() failed. Info: Cannot allocate memory\n");
        EXPECT_EQ(sim->live_allocs(), before);  // only the caller's name is left
        host().mem_free(copy);
        // Stops the test if a load still fails when no allocation is left to fail; otherwise the
        // loop would not end.
        ASSERT_LT(n, per_load + 1);
    }
    EXPECT_EQ(n, per_load + 1);  // every allocation of the load was failed once
}

TEST(CfileLoad, RegistrationGoesOnWithoutAFileThatRanOutOfMemory) {
    vhost::SimHostScope sim;
    TempDir dir;
    std::string path = dir.write("reg.conf", "KEYWORDS: \"disk failure\"\n");

    // The registration allocates its record, its three key arrays and the
    // copy of the name; the sixth allocation from here is the file's record.
    sim->fail_alloc_at(6);
    krotest_capture_start();
    // The keyword stands after the file among the options, so a registration that gave up at the
    // failed file would lose it too.
    int id = kro_reg_err_monitor(KRO_EM_GEN, record_event, KRO_EM_OPT_CONF_FILE, path.c_str(),
                                 KRO_EM_OPT_KEYWORD, "monkey", KRO_EM_OPT_END);
    krotest_capture_stop();
    ASSERT_GE(id, 0);
    std::vector<Message> msgs = captured();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text,
              "Internal Error: System call malloc() failed. Info: Cannot allocate memory\n");

    ASSERT_TRUE(sim->console.wait_registered(1));
    // This line has the key of the file that was dropped, so it must bring no callback; the single
    // event expected below comes from the other line.
    sim->console.inject("disk failure on sda");
    sim->console.inject("monkey business");
    ASSERT_TRUE(sim->console.wait_drained());
    kro_em_shutdown(id);
    std::vector<Seen> seen = take_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key, "monkey");
}

// ------------------------------------------------------------- matching

TEST(CfileMatch, KeywordGroupNeedsEveryKeyInTheLowerCasedWindow) {
    vhost::SimHostScope sim;
    TempDir dir;
    Monitor m;
    // The blank in "ce " belongs to the key: "1 CE memory" contains it once lower-cased, while a
    // message that ends in "CE" would not.
    Loaded r = load(dir.write("k.conf",
                              "KEYWORDS: \"memory\", \"ce \"\n"
                              "KEYWORDS: \"Upper\", \"zzz\"\n"
                              "KEYWORDS: \"tail\"\n"));
    m.add(r.cf);

    struct Row {
        std::string msg;
        MatchKind kind;
        std::string key;
    };
    // The window holds EM_MESSAGE_MAX - 1 characters. With EM_MESSAGE_MAX - 5 dots the four
    // letters of "tail" end exactly at its edge; one dot more pushes the last letter out. "Upper"
    // can't be found because keys are compared as written with a lower-cased text.
    const std::vector<Row> rows = {
        {"EDAC MC0: 1 CE memory read error", MatchKind::ConfKeyword, "memory"},
        {"1 CE only", MatchKind::None, ""},                 // one key missing
        {"memory only", MatchKind::None, ""},
        {"UPPER ZZZ upper zzz", MatchKind::None, ""},        // a key with an upper-case letter
        {std::string(EM_MESSAGE_MAX - 1 - 4, '.') + "tail", MatchKind::ConfKeyword, "tail"},
        {std::string(EM_MESSAGE_MAX - 1 - 3, '.') + "tail", MatchKind::None, ""},  // past the window
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.msg.substr(0, 40));
        em_event_t ev = fresh_event();
        MatchKind kind = m.match(row.msg, &ev);
        EXPECT_EQ(kind, row.kind);
        std::vector<Seen> seen = take_seen();
        if (row.kind == MatchKind::None) {
            EXPECT_TRUE(seen.empty());
            // Failed attempts must leave no trace in the event, or a caller could take a file or
            // key that did not match for the source.
            EXPECT_EQ(ev.ev_cfname, nullptr);
            EXPECT_EQ(ev.ev_key, nullptr);
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].key, row.key);
        EXPECT_EQ(seen[0].msg, row.msg);  // as received, not lower-cased
        EXPECT_EQ(seen[0].cfname, r.cf->cf_name);
        EXPECT_EQ(ev.ev_type, KRO_EM_GEN);
        EXPECT_EQ(ev.ev_stop, 0);
    }
}

TEST(CfileMatch, RegexGroupNeedsEveryExpressionOnTheWholeMessage) {
    vhost::SimHostScope sim;
    TempDir dir;
    Monitor m;
    Loaded r = load(dir.write("r.conf",
                              "REGEX_KEY: \"MC[0-9]+:\", \"UE\"\n"
                              "REGEX_KEY: \"tail$\"\n"
                              "REGEX_KEY: \"ok\", \"(unclosed\"\n"
                              "REGEX_KEY: \"never\", \"ok\"\n"));
    m.add(r.cf);

    struct Row {
        std::string msg;
        MatchKind kind;
        std::string key;
    };
    // The key reported is the first expression of the group, whichever one stands first in the
    // message. For "ok", the third group fails on its refused expression and the fourth on
    // "never", though both also contain an expression that matches.
    const std::vector<Row> rows = {
        {"EDAC MC3: 1 UE memory read error", MatchKind::ConfRegex, "MC[0-9]+:"},
        {"EDAC mc3: 1 ue memory read error", MatchKind::None, ""},  // case-sensitive
        {"EDAC MC3: 1 CE", MatchKind::None, ""},
        {std::string(3000, '.') + "tail", MatchKind::ConfRegex, "tail$"},  // not shortened
        {"ok", MatchKind::None, ""},  // the group with a bad expression never matches
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.msg.substr(0, 40));
        em_event_t ev = fresh_event();
        // The expression "(unclosed" was already reported by the load. This new capture has to
        // stay empty, which shows that matching does not report it again for each message.
        krotest_capture_start();
        MatchKind kind = m.match(row.msg, &ev);
        krotest_capture_stop();
        EXPECT_EQ(krotest_captured_count(), 0u);  // silently
        EXPECT_EQ(kind, row.kind);
        std::vector<Seen> seen = take_seen();
        if (row.kind == MatchKind::None) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].key, row.key);
        EXPECT_EQ(seen[0].cfname, r.cf->cf_name);
    }
}

TEST(CfileMatch, FilesInOrderKeywordGroupsBeforeRegexGroups) {
    vhost::SimHostScope sim;
    TempDir dir;
    Monitor m;
    // The first file lists its regular-expression group first: its keyword
    // group still wins.  The second file matches too but is never reached.
    Loaded a = load(dir.write("a.conf",
                              "REGEX_KEY: \"fan\"\n"
                              "KEYWORDS: \"\", \"nothing\"\n"
                              "KEYWORDS: \"\", \"fan\", \"failed\"\n"));
    Loaded b = load(dir.write("b.conf", "KEYWORDS: \"fan\"\nREGEX_KEY: \"speed\"\n"));
    m.add(a.cf);
    m.add(b.cf);

    em_event_t ev = fresh_event();
    // Three groups match this text: the regular expression and the second keyword group of a.conf,
    // and the keyword group of b.conf. The keyword group of the first file has to win, with a
    // single callback.
    EXPECT_EQ(m.match("fan 2 failed", &ev), MatchKind::ConfKeyword);
    std::vector<Seen> seen = take_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cfname, a.cf->cf_name);
    EXPECT_EQ(seen[0].key, "fan");  // the group's first non-empty string
    // Index 1 is the second KEYWORDS line, and its slot 0 is "fan" because the loader dropped the
    // empty string. Equal addresses show that the event points into the record instead of at a
    // copy.
    EXPECT_EQ(seen[0].key_ptr, a.cf->cf_keywords[1][0]);

    ev = fresh_event();
    // Without "failed" the keyword groups of a.conf do not match, but its regular expression does.
    // b.conf has "fan" as a keyword and still loses, because one file is tried completely before
    // the next.
    EXPECT_EQ(m.match("fan 2 OK", &ev), MatchKind::ConfRegex);
    seen = take_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cfname, a.cf->cf_name);

    ev = fresh_event();
    // No group of a.conf fits and neither does the keyword of b.conf, so the search runs to the
    // very last group.
    EXPECT_EQ(m.match("speed 1200", &ev), MatchKind::ConfRegex);
    seen = take_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cfname, b.cf->cf_name);
    EXPECT_EQ(ev.ev_cfname, b.cf->cf_name);

    // Nothing matched: no callback and the event names no file, although
    // every file was tried.
    ev = fresh_event();
    EXPECT_EQ(m.match("all quiet", &ev), MatchKind::None);
    EXPECT_TRUE(take_seen().empty());
    EXPECT_EQ(ev.ev_cfname, nullptr);
}

TEST(CfileMatch, MonitorKeysComeFirstAndCarryNoFileName) {
    vhost::SimHostScope sim;
    TempDir dir;
    std::string path = dir.write("e2e.conf",
                                 "KEYWORDS: \"disk\", \"failure\"\n"
                                 "REGEX_KEY: \"Fan [0-9]+ stopped\"\n");
    // The file is given before the regular-expression key, yet "^Ape" must win over it below: the
    // monitor's own keys go first whatever the order of the options.
    int id = kro_reg_err_monitor(KRO_EM_GEN, record_event, KRO_EM_OPT_KEYWORD, "monkey",
                                 KRO_EM_OPT_CONF_FILE, path.c_str(), KRO_EM_OPT_REGEX_KEY, "^Ape",
                                 KRO_EM_OPT_END);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(sim->console.wait_registered(1));
    sim->console.inject("DISK failure on sda");
    sim->console.inject("Monkey business");
    sim->console.inject("Fan 3 stopped");
    sim->console.inject("Ape with a disk failure");  // the regex key beats the file
    sim->console.inject("nothing to see");
    sim->console.inject("monkey disk failure");      // the keyword beats the file
    sim->console.inject("disk failure again");
    ASSERT_TRUE(sim->console.wait_drained());
    kro_em_shutdown(id);

    std::vector<Seen> seen = take_seen();
    ASSERT_EQ(seen.size(), 6u);
    struct Want {
        bool cfname_null;
        const char *key;
    };
    // Seven lines were injected and six events are expected, as "nothing to see" matches no key.
    // The entries follow the order of injection, so a missing or extra callback would shift those
    // after it.
    const Want want[] = {{false, "disk"},  {true, "monkey"}, {false, "Fan [0-9]+ stopped"},
                         {true, "^Ape"},   {true, "monkey"}, {false, "disk"}};
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].msg);
        EXPECT_EQ(seen[i].cfname_null, want[i].cfname_null);
        if (!want[i].cfname_null) {
            EXPECT_EQ(seen[i].cfname, path);
        }
        EXPECT_EQ(seen[i].key, want[i].key);
    }
}

// ------------------------------------------------------------ bad input

TEST(CfileBadInput, BinaryDataLoadsWithoutHarm) {
    vhost::SimHostScope sim;
    TempDir dir;
    // The fixed seed yields the same bytes in each run, so a failure can be repeated. Their 256
    // KiB stay below the bound of 1 MiB, beyond which the load would be refused before the parser
    // had seen them all.
    std::mt19937 rng(12345);
    std::string bytes(256 * 1024, '\0');
    for (char &c : bytes) c = static_cast<char>(rng() & 0xff);
    std::string path = dir.write("bin.conf", bytes);
    long before = sim->live_allocs();
    Loaded r = load(path);
    ASSERT_NE(r.cf, nullptr);
    EXPECT_GT(r.syntax_errors(), 0);
    free_record(r.cf);
    EXPECT_EQ(sim->live_allocs(), before);
}

TEST(CfileBadInput, NulBytesEndThePieceTheyStandIn) {
    vhost::SimHostScope sim;
    TempDir dir;
    using namespace std::string_literals;
    // The s suffix builds strings with their full length; without it the text would end at the
    // first NUL. Just the first line counts as an error, since a piece that begins with a NUL is
    // taken as blank, and so the key "x" is not found.
    std::string text =
        "KEYWORDS: \"a\0b\"\n"s           // string left unclosed at the NUL: error
        "KEYWORDS: \"ab\"\0 junk\n"s      // the rest after the NUL is not seen
        "\0KEYWORDS: \"x\"\n"s            // an empty piece
        "\0\0\0\n"s
        "REGEX_KEY: \"r\"\n"s;
    Loaded r = load(dir.write("nul.conf", text));
    ASSERT_NE(r.cf, nullptr);
    EXPECT_EQ(groups_of(r.cf->cf_keywords), (Groups{{"ab"}}));
    EXPECT_EQ(groups_of(r.cf->cf_regex_keys), (Groups{{"r"}}));
    EXPECT_EQ(r.syntax_errors(), 1);
    free_record(r.cf);
}

// Lines of 400 KB (two of them stay below the file's bound of 1 MiB).
TEST(CfileBadInput, LongLinesArePieces) {
    vhost::SimHostScope sim;
    TempDir dir;
    const size_t long_line = 400 * 1024;
    std::string text = "KEYWORDS: \"" + std::string(long_line, 'q') + "\"\n" + std::string(long_line, ' ') +
                       "\nKEYWORDS: \"after\"\n";
    Loaded r = load(dir.write("big.conf", text));
    ASSERT_NE(r.cf, nullptr);
    EXPECT_EQ(groups_of(r.cf->cf_keywords), (Groups{{"after"}}));
    // One error for every piece of the long string line; the line of blanks
    // is blank in every piece.
    size_t pieces = (11 + long_line + 2 + 1021) / 1022;
    EXPECT_EQ(static_cast<size_t>(r.syntax_errors()), pieces);
    free_record(r.cf);
}

// As many groups as a file may hold (the bound: 4096), in file order.
TEST(CfileBadInput, GroupsUpToTheBoundLoadWhole) {
    vhost::SimHostScope sim;
    TempDir dir;
    const int n = 4096;
    std::string text;
    text.reserve(static_cast<size_t>(n) * 24);
    for (int i = 0; i < n; ++i) text += "KEYWORDS: \"key" + std::to_string(i) + "\"\n";
    long before = sim->live_allocs();
    Loaded r = load(dir.write("many.conf", text));
    ASSERT_NE(r.cf, nullptr);
    int count = 0;
    // The walk ends at the null entry. Comparing the number in each key with the position finds a
    // lost, repeated or misplaced group at once, and the count afterwards finds a list that ends
    // too early.
    for (char ***g = r.cf->cf_keywords; *g != nullptr; ++g, ++count)
        ASSERT_EQ(std::string((*g)[0]), "key" + std::to_string(count));
    EXPECT_EQ(count, n);
    EXPECT_EQ(r.cf->cf_regex_keys[0], nullptr);
    free_record(r.cf);
    EXPECT_EQ(sim->live_allocs(), before);
}
