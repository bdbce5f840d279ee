// errmon's Prometheus metrics: label values escaped, counters that never go
// backwards, classes from the configuration file, a stopped errmon that
// says so, the file replaced whole, and the text accepted by promtool.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metrics.h"

namespace {

using namespace std::string_literals;
using errmon::Event;
using errmon::Family;
using errmon::Metrics;

// Feeds hand-made events to Metrics and looks for the expected lines in the text that render
// returns. A Metrics object carries its totals from one add to the next, so the order of the
// events decides the counts, and each test or case starts with a new object. Tests that need files
// work in a TempDir, which deletes its contents when it goes out of scope, and read them back
// whole with slurp. The last test hands a complete text to promtool, if that is installed.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct TempDir {
    TempDir() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/errmon-metrics-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // rmdir removes only an empty directory, so the files go first. Subdirectories are not
    // handled; tests must put plain files here.
    ~TempDir() {
        for (const std::string &f : entries()) unlink((path + "/" + f).c_str());
        rmdir(path.c_str());
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        DIR *d = opendir(path.c_str());
        // The loop ends on a null entry, which covers both the end of the directory and a
        // directory that could not be opened. The filter drops "." and ".." but keeps a hidden
        // name such as ".x", so that a leftover temporary file would be noticed.
        while (dirent *e = d != nullptr ? readdir(d) : nullptr)
            if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.')) out.push_back(e->d_name);
        if (d != nullptr) closedir(d);
        return out;
    }
    std::string path;
};

TEST(MetricLabels, EscapedAsTheTextFormatSays) {
    struct Case {
        std::string in, want;
    };
    // Bytes that are not valid UTF-8 are replaced one by one with U+FFFD, written as its three
    // bytes ef bf bd and not as an escape: the two bytes of a sequence cut short give two of them.
    const std::vector<Case> cases = {
        {"DIMM_A1", "DIMM_A1"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"tab\there", "tab\there"},  // only the three are escaped
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case &c : cases) EXPECT_EQ(errmon::metric_label_value(c.in), c.want) << c.in;
}

// An ECC event of one module (controller 0, DIMM_A1): a snapshot of its
// counts, or a difference.
Event ecc(bool difference, int64_t ce, int64_t ue, bool gone = false) {
    Event e;
    e.family = Family::Ecc;
    e.difference = difference;
    e.time_us = 1000000;
    // In order: name, corrected, uncorrected, controller, label, gone. The label is optional and
    // separate from the name.
    e.modules.push_back({"DIMM_A1", ce, ue, 0, "DIMM_A1"s, gone});
    return e;
}

// Returns the value of the module's line for the given type, or "(none)" if there is no such line,
// so that a failed comparison says what happened. The labels must be rendered in just this order
// to be found.
std::string module_line(const std::string &text, const char *type) {
    std::string head = "viradode_memory_errors_total{controller=\"0\",label=\"DIMM_A1\",type=\""s + type + "\"} ";
    size_t at = text.find(head);
    if (at == std::string::npos) return "(none)";
    return text.substr(at + head.size(), text.find('\n', at) - at - head.size());
}

TEST(MetricCounters, NeverGoBackwards) {
    struct Case {
        const char *name;
        std::vector<Event> events;
        const char *ce, *ue;
    };
    // A snapshot below the previous one counts as a restart from zero: 5, 1, 4 corrected gives 5 +
    // 1 + 3 = 9. A negative difference leaves the total alone but lowers the base for the next
    // snapshot: after 4 and -3 the base is 1, so a snapshot of 3 adds 2 and gives 6. The
    // difference for a module that is gone carries its old counts, which must not be added again.
    const std::vector<Case> cases = {
        {"a snapshot is the count", {ecc(false, 3, 1)}, "3", "1"},
        {"snapshots rising", {ecc(false, 3, 0), ecc(false, 5, 2)}, "5", "2"},
        {"a reset adds what follows", {ecc(false, 5, 2), ecc(false, 1, 0), ecc(false, 4, 1)}, "9", "3"},
        {"differences add", {ecc(false, 4, 0), ecc(true, 2, 1), ecc(true, 1, 0)}, "7", "1"},
        {"a falling difference takes nothing", {ecc(false, 4, 2), ecc(true, -3, -2)}, "4", "2"},
        {"after a fall, a snapshot's rise counts", {ecc(false, 4, 0), ecc(true, -3, 0), ecc(false, 3, 0)}, "6", "0"},
        {"a module gone keeps its count", {ecc(false, 4, 1), ecc(true, 4, 1, true)}, "4", "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Metrics m;
        for (const Event &e : c.events) m.add(e);
        std::string text = m.render(0);
        EXPECT_EQ(module_line(text, "corrected"), c.ce) << text;
        EXPECT_EQ(module_line(text, "uncorrected"), c.ue) << text;
    }
}

// These setters take a total, not an increase, and a lower value than before is ignored.
TEST(MetricCounters, TotalsKnownElsewhereNeverFall) {
    Metrics m;
    m.set_records_lost(5);
    m.set_records_lost(2);
    m.set_unwritten(3);
    m.set_unwritten(0);
    std::string text = m.render(0);
    // The newline in front ties the match to the start of a line, and the one behind to the whole
    // value, so that 50 would not pass for 5.
    EXPECT_NE(text.find("\nviradode_kernel_records_lost_total 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nviradode_events_unwritten_total 3\n"), std::string::npos) << text;
}

TEST(MetricConsole, FamilyAndClassFromTheFile) {
    TempDir dir;
    std::string conf = dir.path + "/disk.conf";
    // The stream is a temporary destroyed at the end of this statement, so the file is flushed and
    // closed before it is parsed.
    std::ofstream(conf) << "KEYWORDS: \"plain\"\n"
                           "# class: uncorrected\n"
                           "#   a group's own comment\n"
                           "REGEX_KEY: \"\", \"say \\\"ue\\\"\"\n"
                           "  # class: corrected\n"
                           "keywords: \"ce\"\n"
                           "# class: none\n"
                           "KEYWORDS: \"other\"\n";
    // The class comment applies to the keys after it, even with an ordinary comment in between;
    // "none" goes back to no class, which is also what keys before the first class comment have.
    // Keywords are recognised in either case, and the empty string in the list yields no key.
    auto classes = errmon::conf_key_classes(conf);
    EXPECT_EQ(classes, (std::map<std::string, std::string>{
                           {"plain", ""}, {"say \"ue\"", "uncorrected"}, {"ce", "corrected"}, {"other", ""}}));

    Metrics m;
    // Keys from a file are counted under the file's name without directory and extension, here
    // "disk"; keywords given directly share the family "keys".
    m.declare_keys({{KRO_EM_OPT_CONF_FILE, conf}, {KRO_EM_OPT_KEYWORD, "hw"}});
    auto console = [&](const char *key, bool from_file) {
        // The family is left at its default, which has to be Console for these events to be
        // counted as messages.
        Event e;
        e.key = key;
        if (from_file) e.file = conf;
        return e;
    };
    for (const Event &e : {console("say \"ue\"", true), console("say \"ue\"", true), console("ce", true),
                           console("plain", true), console("hw", false)})
        m.add(e);
    std::string text = m.render(0);
    // Both events with the same key add up to 2. A key without a class gets no class label at all
    // rather than an empty one.
    for (const char *want : {"viradode_console_messages_total{family=\"disk\",class=\"uncorrected\"} 2\n",
                             "viradode_console_messages_total{family=\"disk\",class=\"corrected\"} 1\n",
                             "viradode_console_messages_total{family=\"disk\"} 1\n",
                             "viradode_console_messages_total{family=\"keys\"} 1\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want << text;
    // No message text, key or address goes into a label.
    EXPECT_EQ(text.find("say"), std::string::npos) << text;
}

TEST(MetricSources, AStoppedErrmonLeavesNothingFine) {
    Metrics m;
    m.set_source("console", true, "");
    m.set_source("ecc", false, "this machine has no memory ECC counters");
    std::string running = m.render(0);
    EXPECT_NE(running.find("\nviradode_up 1\n"), std::string::npos) << running;
    EXPECT_NE(running.find("viradode_source_watched{source=\"console\"} 1\n"), std::string::npos) << running;
    EXPECT_NE(running.find("viradode_source_watched{source=\"ecc\",reason=\"this machine has no memory ECC "
                           "counters\"} 0\n"),
              std::string::npos)
        << running;
    // Stopping overrides what set_source recorded: the console source, watched until now, turns to
    // 0 and gets a reason.
    m.set_running(false);
    std::string stopped = m.render(0);
    EXPECT_NE(stopped.find("\nviradode_up 0\n"), std::string::npos) << stopped;
    // Looks for a source line of value 1 followed by another source line.
    EXPECT_EQ(stopped.find("} 1\nviradode_source_watched"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("viradode_source_watched{source=\"console\",reason=\"errmon stopped\"} 0\n"),
              std::string::npos)
        << stopped;
}

TEST(MetricsFile, ReplacedWholeAndReadableByAll) {
    TempDir dir;
    std::string path = dir.path + "/viradode.prom";
    // Under this mask a newly created file would lose its group and other permissions, so the 0644
    // expected below holds only if replace sets the mode itself.
    mode_t old_mask = umask(077);  // as under the service
    ASSERT_TRUE(errmon::MetricsFile::replace(path, "first 1\n"));
    // Opened between the two writes, so it stays on the first file. Had the second call rewritten
    // that file in place, the read below would return the new text.
    int before = open(path.c_str(), O_RDONLY);
    ASSERT_GE(before, 0);
    ASSERT_TRUE(errmon::MetricsFile::replace(path, "second 2\n"));
    umask(old_mask);
    // A reader of the old file still reads it whole; the path has the new one.
    char buf[64] = {};
    // "first 1" and its newline are 8 bytes. One byte of the zeroed buffer is held back to end the
    // string.
    EXPECT_EQ(read(before, buf, sizeof buf - 1), 8);
    EXPECT_STREQ(buf, "first 1\n");
    close(before);
    EXPECT_EQ(slurp(path), "second 2\n");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"viradode.prom"});  // no temporary file left
    // A directory that does not exist makes replace return false and name the path on standard
    // error, which is captured here to be checked.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(errmon::MetricsFile::replace(dir.path + "/missing/viradode.prom", "x 1\n"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing/viradode.prom"), std::string::npos);
}

// The whole text, labels that need escaping included, as promtool checks it.
TEST(MetricsText, PromtoolAcceptsIt) {
    // The shell's status is also nonzero when it cannot find the program, so this finds out
    // whether promtool is there at all.
    if (system("promtool --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is missing (Debian package prometheus; scripts/deps.sh installs it)";
    Metrics m;
    m.set_source("console", true, "");
    // Quote, backslash and newline, the three characters that need escaping, all in one label
    // value; the fault class and a module label below repeat this.
    m.set_source("fma", false, "no \"fault\" manager\\log\nhere");
    Event c;
    c.key = "hw";
    c.time_us = 1798200000123456;
    m.add(c);
    Event f;
    f.family = Family::Fma;
    f.fault_class = "ereport.\"odd\"\\class\n";
    m.add(f);
    // With the two modules added below, the event has one with controller and label, one without a
    // label and one with controller -1.
    Event e = ecc(false, 2, 1);
    e.modules.push_back({"mc0 (not attributed)", 1, 0, 0, std::nullopt, false});
    e.modules.push_back({"label \"x\"\\y\n", 1, 0, -1, "label \"x\"\\y\n"s, false});
    m.add(e);
    TempDir dir;
    std::string path = dir.path + "/viradode.prom";
    ASSERT_TRUE(errmon::MetricsFile::replace(path, m.render(1798200001000000)));
    std::string out = dir.path + "/promtool.out";
    // Standard error is joined to the output file after the redirection, so complaints on either
    // stream end up in the text checked below.
    int rc = system(("promtool check metrics < " + path + " > " + out + " 2>&1").c_str());
    std::string said = slurp(out);
    unlink(out.c_str());
    EXPECT_EQ(rc, 0) << said << slurp(path);
    EXPECT_EQ(said, "") << slurp(path);  // not even a lint warning
}

}  // namespace
