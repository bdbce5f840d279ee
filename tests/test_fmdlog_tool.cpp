// The fmdlog command: every case checks the exit status and the whole output
// together (standard output and standard error).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ras_fixture.h"

// Runs the built fmdlog program as a child process and compares its exit status and output with
// expected text. A case prepares a log in its own temporary directory, through ras_rows, the
// rasfix helpers or fmdlog append itself, then calls run, which hands back status, standard output
// and standard error as one Result. The directory is shared state: the captured output lands
// beside the log, so files_of leaves those two files out when it compares the directory before and
// after a command. Environment variables reach the child through environ, so a case has to set
// them before it calls run.
extern char **environ;

namespace fs = std::filesystem;
using rasfix::Cols;

namespace {

struct Result {
    int status = -1;  // exit status, -1: did not exit
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file. Where that
// difference matters, the cases check existence with fs::exists.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// SetUp only names db_; the file appears once ras_rows or the case itself creates it. A case may
// put further logs under dir_, and TearDown removes them with it. Anything made outside dir_ has
// to be removed by the case.
class FmdlogTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = rasfix::temp_dir("fmdlog-tool");
        db_ = dir_ + "/ras-mc_event.db";
        // The variable names fmdlog's default log and lives in the test process, so a value set by
        // an earlier case or by the caller's shell would otherwise reach this case's children.
        unsetenv("VIRADODE_RAS_DB");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Result fmdlog with args, run in directory cwd (empty: the test's own);
    // its output captured in files.
    Result run(const std::vector<std::string> &args, const std::string &cwd = "") {
        // The strings in all own the bytes that argv points to. argv is filled only after the last
        // insert, since a later reallocation of all would leave its pointers dangling, and it
        // needs the closing null pointer that exec expects.
        std::vector<std::string> all = {std::string(VIRADODE_BUILD_DIR) + "/fmdlog/fmdlog"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Both files are truncated on every run, so a Result holds the output of its own command
        // only. Output goes to files, not pipes, so a child that prints a lot cannot block while
        // the parent sits in waitpid before reading.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions are carried out in the order they were added, so the two output files are
        // opened before the directory changes. An empty cwd adds no action and the child inherits
        // the test's directory.
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        pid_t pid = -1;
        Result r;
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // A failed spawn returns the default Result with status -1. A child killed by a signal
        // keeps -1 as well, though its output is still read. The cases expect 0, 1 or 2, so either
        // failure shows up in the status check.
        if (rc != 0) return r;
        int st = 0;
        waitpid(pid, &st, 0);
        if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // Writes the three rows several cases count on: a corrected event of 3 errors on DIMM_A1, an
    // uncorrected event of 1 error on DIMM_B2, and a fatal AER event. That gives 3 records and 3 +
    // 1 + 1 = 5 errors. A changed time, label or count here changes the expected texts of those
    // cases. It returns void because ASSERT_EQ needs a void function.
    void ras_rows() {
        rasfix::create(db_, {"schema-0.6.8-debian.sql"});
        rasfix::Writer w(db_);
        ASSERT_EQ(w.insert("mc_event", rasfix::mc_event("2026-10-25 02:13:52 +0100", "Corrected", 3, "DIMM_A1", 0x1000)),
                  SQLITE_DONE);
        ASSERT_EQ(w.insert("mc_event", rasfix::mc_event("2026-10-25 02:20:00 +0100", "Uncorrected", 1, "DIMM_B2", 0x2000)),
                  SQLITE_DONE);
        ASSERT_EQ(w.insert("aer_event", {{"timestamp", std::string("2026-10-25 02:30:00 +0100")},
                                         {"dev_name", std::string("0000:00:1c.0")},
                                         {"err_type", std::string("Uncorrected (Fatal)")},
                                         {"err_msg", std::string("Surprise Down Error")}}),
                  SQLITE_DONE);
    }

    std::string dir_, db_;
};

}  // namespace

TEST_F(FmdlogTool, AppendThenListOurOwnLog) {
    const std::string log = dir_ + "/errlog";
    // A successful append is silent on both streams. The value 3 is then listed as a bare number
    // and dimm7 in quotes, so the kind of a value follows from its text.
    Result a = run({"append", log, "ereport.cpu.corvane-A.ce", "cpu=3", "unit=dimm7"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out + a.err, "");
    Result l = run({"list", log});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    // "1 SEC.NSEC CLASS" then the pairs.
    ASSERT_EQ(l.out.rfind("1 ", 0), 0u) << l.out;
    EXPECT_NE(l.out.find(" ereport.cpu.corvane-A.ce\n    class = \"ereport.cpu.corvane-A.ce\"\n"
                         "    cpu = 3\n    unit = \"dimm7\"\n"),
              std::string::npos)
        << l.out;

    // Control bytes in a class or a value are listed escaped, never raw.
    const std::string log2 = dir_ + "/errlog2";
    // The literal is split after \x07 because a hex escape takes in every hex digit that follows,
    // and the b would be read as part of it. The value is therefore a, byte 7, b, backslash, c,
    // which is listed as a\x07b\\c with the backslash itself doubled.
    EXPECT_EQ(run({"append", log2, "ereport.\x1b[31mred", "msg=a\x07" "b\\c"}).status, 0);
    l = run({"list", log2});
    EXPECT_EQ(l.status, 0);
    EXPECT_NE(l.out.find(" ereport.\\x1b[31mred\n    class = \"ereport.\\x1b[31mred\"\n    msg = \"a\\x07b\\\\c\"\n"),
              std::string::npos)
        << l.out;
    // The search above would still pass if the escape byte also appeared raw somewhere else in the
    // output; this line rules that out.
    EXPECT_EQ(l.out.find('\x1b'), std::string::npos);
}

TEST_F(FmdlogTool, ListsRasdaemonsDatabaseAsJsonWithFilters) {
    ras_rows();
    Result l = run({"list", "--json", db_});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    std::vector<std::string> lines;
    std::stringstream ss(l.out);
    // getline yields no extra empty line after the final newline, so three records give exactly
    // three entries.
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << l.out;
    EXPECT_NE(lines[0].find("\"class\":\"ereport.cpu.edac.ce\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"sec\":1792890832,"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"err_count\":3,"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"detector\":\"DIMM_A1\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"class\":\"ereport.cpu.edac.ue\""), std::string::npos);
    EXPECT_NE(lines[2].find("\"class\":\"ereport.io.pcie.ue-fatal\""), std::string::npos);

    // The default log: $VIRADODE_RAS_DB.
    setenv("VIRADODE_RAS_DB", db_.c_str(), 1);
    // No log is named, so the one in the environment is read. The expected text is built from the
    // unfiltered lines, which shows that a filter drops whole lines and leaves the others byte for
    // byte the same.
    Result c = run({"list", "--class", "ereport.cpu.edac.*", "--json"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, lines[0] + "\n" + lines[1] + "\n");
    // The bound is inclusive. The first row is at 1792890832, which is 368 seconds (6 min 8 s)
    // before the bound, and drops out; the second row lies exactly on the bound and stays.
    Result s = run({"list", "-j", "--since", "@1792891200"});  // 02:20:00 +0100
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, lines[1] + "\n" + lines[2] + "\n");
    // A filter that matches nothing is not an error: no output, no message, exit 0.
    Result none = run({"list", "--class", "ereport.fm.*"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out + none.err, "");
}

// Errors (an EDAC event as its err_count) and records side by side, the
// rule printed with them; the label table holds memory labels only, never
// a location that names no module.
TEST_F(FmdlogTool, SummaryCountsErrorsAndRecordsPerClassAndMemoryLabel) {
    ras_rows();
    {
        // The inner block ends the Writer's lifetime before fmdlog opens the database.
        rasfix::Writer w(db_);
        // The loop binds by reference, so it edits the row itself. The location is replaced by one
        // that names only a controller, so this record counts under its class but adds no line to
        // the label table.
        Cols mce = rasfix::mce_record("2026-10-25 02:40:00 +0100", 0x8c00004000010090ull, 0x1000, 0, 7);
        for (auto &[name, v] : mce)
            if (name == "mc_location") v = std::string("memory_controller 0");
        ASSERT_EQ(w.insert("mce_record", mce), SQLITE_DONE);
        // An empty label with 4 errors: they raise the corrected class to 3 + 4 = 7 errors in 2
        // records but appear under no label. The labels therefore add up to 4 errors while the
        // total is 10.
        ASSERT_EQ(w.insert("mc_event", rasfix::mc_event("2026-10-25 02:50:00 +0100", "Corrected", 4, "", 0x3000)),
                  SQLITE_DONE);
    }
    Result s = run({"summary", "--json", db_});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out,
              "{\"total\":10,\"classes\":{\"ereport.cpu.edac.ce\":7,\"ereport.cpu.edac.ue\":1,"
              "\"ereport.cpu.mce.mem-ce\":1,\"ereport.io.pcie.ue-fatal\":1},\"labels\":{\"DIMM_A1\":3,\"DIMM_B2\":1},"
              "\"records\":{\"total\":5,\"classes\":{\"ereport.cpu.edac.ce\":2,\"ereport.cpu.edac.ue\":1,"
              "\"ereport.cpu.mce.mem-ce\":1,\"ereport.io.pcie.ue-fatal\":1},\"labels\":{\"DIMM_A1\":1,\"DIMM_B2\":1}}}\n");
    // The same database as text, so the figures must agree with the JSON above. The whole output
    // is compared, which makes column widths and blank lines part of the expectation.
    Result t = run({"summary", db_});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out,
              "errors: an EDAC event (ereport.cpu.edac.*) counts as its err_count errors, every other record as one;\n"
              "records: one per record, whatever it stands for.\n"
              "\n"
              "class                                        errors    records\n"
              "ereport.cpu.edac.ce                               7          2\n"
              "ereport.cpu.edac.ue                               1          1\n"
              "ereport.cpu.mce.mem-ce                            1          1\n"
              "ereport.io.pcie.ue-fatal                          1          1\n"
              "total                                            10          5\n"
              "\n"
              "memory label                                 errors    records\n"
              "DIMM_A1                                           3          1\n"
              "DIMM_B2                                           1          1\n");
}

// A damaged log: what precedes the damage, then the error, exit 1 within a
// second; a missing log: exit 1.
TEST_F(FmdlogTool, DamagedOrMissingLogFails) {
    ras_rows();
    // mc_event's page (the last one) overwritten.
    {
        // Opening for both reading and writing keeps the existing content; output mode alone would
        // truncate the database to nothing.
        std::fstream f(db_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0, std::ios::end);
        std::streamoff size = f.tellp();
        // The root page is looked up in the schema rather than assumed, so the damage hits
        // mc_event wherever SQLite placed it. The connection is closed before the bytes are
        // overwritten.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'mc_event'", -1, &st, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        std::streamoff root = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        // SQLite numbers pages from 1, so page n starts at (n - 1) * 4096 when pages are 4096
        // bytes; page 3 starts at byte 8192. The check keeps the write inside the file, since
        // writing past the end would extend it instead of damaging the table.
        ASSERT_LT((root - 1) * 4096, size);
        f.seekp((root - 1) * 4096);
        std::string junk(4096, '\xa5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // Taken after the block above, whose end closes the stream and so flushes the junk to disk
    // before either command reads the file.
    auto t0 = std::chrono::steady_clock::now();
    for (const char *cmd : {"list", "summary"}) {
        Result l = run({cmd, db_});
        EXPECT_EQ(l.status, 1) << cmd;
        EXPECT_NE(l.err.find("error log is truncated or corrupted"), std::string::npos) << l.err;
    }
    // Both commands share this limit, one second each on average.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    Result m = run({"list", dir_ + "/missing.db"});
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.err, "fmdlog: " + dir_ + "/missing.db: No such file or directory\n");
}

// A hot journal beside the log that names a super-journal elsewhere (both
// made by whoever may write the log's directory): the listing fails with
// the reason, and the file the journal names is still there.
TEST_F(FmdlogTool, HotJournalOfTheLogIsLeftAndTheFileItNamesSurvives) {
    ras_rows();
    const std::string outside = rasfix::temp_dir("fmdlog-tool-outside");
    const std::string victim = outside + "/victim";
    rasfix::write_file(victim, "precious\n");
    // SQLite normally rolls back a hot journal when it next reads the database, and may then
    // delete the super-journal that the journal names. A reader that opened the log the ordinary
    // way could thus remove victim.
    rasfix::hot_journal_naming(db_, victim);
    for (const char *cmd : {"list", "summary"}) {
        Result l = run({cmd, db_});
        EXPECT_EQ(l.status, 1) << cmd;
        EXPECT_EQ(l.out, "");
        EXPECT_EQ(l.err, "fmdlog: " + db_ + ": error log has a hot journal left by a crashed writer: " + db_ +
                             ": left for the log's writer to roll back\n");
    }
    EXPECT_TRUE(fs::exists(victim));
    // The journal has to survive too, because the writer needs it to undo its unfinished
    // transaction.
    EXPECT_TRUE(fs::exists(db_ + "-journal"));
    // This directory lies outside dir_, so TearDown does not remove it.
    fs::remove_all(outside);
}

// A virtual table named as rasdaemon's is not read: said on standard error,
// the other tables listed, exit 0.  Alone, it is no log: exit 1.
TEST_F(FmdlogTool, VirtualTableIsNotReadAndSaidSo) {
    ASSERT_TRUE(rasfix::exec(db_, "CREATE VIRTUAL TABLE mc_event USING fts5(timestamp, err_type, label); "
                                  "INSERT INTO mc_event VALUES ('2026-10-25 02:13:52 +0100', 'Corrected', 'DIMM_A1')"));
    Result alone = run({"list", db_});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err, "fmdlog: " + db_ + ": file is not an error log: " + db_ +
                             ": neither an error log nor rasdaemon's database; mc_event: a virtual table, not read\n");
    rasfix::create(db_, {"schema-0.6.8-debian.sql"});  // mc_event exists: the rest is made
    rasfix::Writer w(db_);
    ASSERT_EQ(w.insert("aer_event", {{"timestamp", std::string("2026-10-25 02:30:00 +0100")},
                                     {"dev_name", std::string("0000:00:1c.0")},
                                     {"err_type", std::string("Corrected")}}),
              SQLITE_DONE);
    // Both commands must give the warning and still succeed. DIMM_A1 occurs only in the virtual
    // table's row, so its absence from the output shows that no data came from that table.
    for (const char *cmd : {"list", "summary"}) {
        Result l = run({cmd, db_});
        EXPECT_EQ(l.status, 0) << cmd;
        EXPECT_EQ(l.err, "fmdlog: a table of the error log is not read: mc_event: a virtual table, not read\n");
        EXPECT_NE(l.out.find("ereport.io.pcie.ce"), std::string::npos) << l.out;
        EXPECT_EQ(l.out.find("DIMM_A1"), std::string::npos) << l.out;
    }
}

// A text cell of 20 MB: listed cut to 65536 bytes with the mark, the rest
// of the record and the summary as they are.
TEST_F(FmdlogTool, LongValueIsListedCut) {
    rasfix::create(db_, {"schema-0.6.8-debian.sql"});
    rasfix::Cols cols = rasfix::mc_event("2026-10-25 02:13:52 +0100", "Corrected", 3, "DIMM_A1", 0x1000);
    // Replaces the value in place, keeping the column list as mc_event built it. 20u << 20 is
    // 20971520, the length the cut mark must report.
    for (auto &c : cols)
        if (c.first == "err_msg") c.second = std::string(20u << 20, 'm');
    rasfix::Writer w(db_);
    ASSERT_EQ(w.insert("mc_event", cols), SQLITE_DONE);
    Result l = run({"list", db_});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.err, "");
    EXPECT_NE(l.out.find("    err_msg = \"" + std::string(65536, 'm') + "[cut: 20971520 bytes]\"\n"), std::string::npos);
    // 65536 bytes of the cut value leave fewer than 4464 for everything else, so the remainder of
    // the long text cannot appear elsewhere in the listing.
    EXPECT_LT(l.out.size(), 70000u);
    EXPECT_NE(l.out.find("    label = \"DIMM_A1\"\n"), std::string::npos);
    Result s = run({"summary", "--json", db_});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out,
              "{\"total\":3,\"classes\":{\"ereport.cpu.edac.ce\":3},\"labels\":{\"DIMM_A1\":3},"
              "\"records\":{\"total\":1,\"classes\":{\"ereport.cpu.edac.ce\":1},\"labels\":{\"DIMM_A1\":1}}}\n");
}

TEST_F(FmdlogTool, UsageErrorsExitTwoHelpAndVersionZero) {
    struct Case {
        std::vector<std::string> args;
        int status;
        // False for an error that concerns one argument's form: it gets its own message, compared
        // in full, in place of the usage text.
        bool usage_on_stderr;
    };
    const std::vector<Case> cases = {
        {{}, 2, true},
        {{"frobnicate"}, 2, true},
        {{"--bogus"}, 2, true},
        {{"list", "--bogus"}, 2, true},
        {{"list", "a.db", "b.db"}, 2, true},
        {{"list", "--since", "yesterday", "x.db"}, 2, true},
        {{"list", "--class"}, 2, true},
        {{"append", "only-log"}, 2, true},
        {{"append", dir_ + "/l", "ereport.x", "novalue"}, 2, false},
    };
    // Standard output must stay empty in every usage error, so a script that reads it never takes
    // an error text for data.
    for (const Case &c : cases) {
        Result r = run(c.args);
        std::string joined;
        for (auto &a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined;
        EXPECT_EQ(r.out, "") << joined;
        if (c.usage_on_stderr) {
            EXPECT_NE(r.err.find("usage: fmdlog list"), std::string::npos) << joined << r.err;
        } else {
            EXPECT_EQ(r.err, "fmdlog: novalue: expected name=value\n");
        }
    }
    for (const char *h : {"--help", "-h"}) {
        Result r = run({h});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // output begins with this text.
        EXPECT_EQ(r.out.rfind("usage: fmdlog list", 0), 0u);
        EXPECT_NE(r.out.find("--since TIME"), std::string::npos);
    }
    Result v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "fmdlog 2\n");
    // Every command's --help: its usage on standard output, exit 0, nothing
    // done (append creates no log).
    for (const char *cmd : {"list", "summary", "append"}) {
        for (const char *h : {"--help", "-h"}) {
            // The arguments after the help flag would be enough for append to create a log, so the
            // missing file shows that help wins over the action. The help of list and summary
            // starts with the same usage line; only append has its own.
            Result r = run({cmd, h, dir_ + "/help.db", "ereport.x"});
            EXPECT_EQ(r.status, 0) << cmd << " " << h << ": " << r.err;
            EXPECT_EQ(r.err, "") << cmd;
            EXPECT_EQ(r.out.rfind(std::string("usage: fmdlog ") + (cmd[0] == 'a' ? "append" : "list"), 0), 0u)
                << cmd << ": " << r.out;
            EXPECT_FALSE(fs::exists(dir_ + "/help.db")) << cmd;
        }
    }
    Result bad = run({"append", "--bogus", dir_ + "/l", "ereport.x"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("usage: fmdlog list"), std::string::npos) << bad.err;
}

// Every file of dir (name and bytes) but the captured output: what a
// command may not change in rasdaemon's database or beside it (journals).
std::map<std::string, std::string> files_of(const std::string &dir) {
    std::map<std::string, std::string> m;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        // Only the last path component is compared, so a file called out or err is skipped at any
        // depth.
        std::string name = e.path().filename().string();
        if (name == "out" || name == "err") continue;
        // Keyed by full path with the content as value, so a file that was added, removed or
        // changed makes two maps unequal. Times and permissions are not part of the comparison.
        m[e.path().string()] = e.is_regular_file() ? slurp(e.path().string()) : "(not a file)";
    }
    return m;
}

// rasdaemon's database is recognised by its tables, whatever it is called:
// no subcommand changes a byte of it or leaves a file beside it, and append
// is refused with a message.
TEST_F(FmdlogTool, RasdaemonsDatabaseIsNeverWritten) {
    ras_rows();
    const std::string renamed = dir_ + "/errlog";
    fs::copy_file(db_, renamed);
    for (const std::string &log : {db_, renamed}) {
        SCOPED_TRACE(log);
        const auto before = files_of(dir_);
        // Exactly the database and its copy. A journal left over from the setup would be caught
        // here, before it could be blamed on a command.
        ASSERT_EQ(before.size(), 2u);
        const std::vector<std::vector<std::string>> cmds = {
            {"list", log},
            {"list", "--json", log},
            {"list", "--class", "ereport.cpu.*", "--since", "2026-01-01", log},
            {"summary", log},
            {"summary", "--json", log},
        };
        for (const auto &cmd : cmds) {
            Result r = run(cmd);
            EXPECT_EQ(r.status, 0) << cmd[0] << ": " << r.err;
            // Compared after each command, so a failure points to the one that wrote.
            EXPECT_EQ(files_of(dir_), before) << cmd[0] << " " << cmd[1];
        }
        Result a = run({"append", log, "ereport.cpu.x", "n=1"});
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.out, "");
        EXPECT_EQ(a.err, "fmdlog: " + log +
                             ": file is another program's database, which is never written: rasdaemon's error "
                             "database (table aer_event)\n");
        EXPECT_EQ(files_of(dir_), before);
        // Every row is still read.
        Result s = run({"summary", "--json", log});
        // 5 is 3 + 1 + 1 from ras_rows, so the refused append added nothing that is counted.
        EXPECT_NE(s.out.find("\"total\":5,"), std::string::npos) << s.out;
    }
}

// Append writes a file with no tables yet or our own log; a database of
// any other kind is refused and left as it was.
TEST_F(FmdlogTool, AppendWritesOnlyAnEmptyFileOrOurOwnLog) {
    struct Case {
        const char *what;
        const char *sql;  // nullptr: a zero-length file
        int status;
        // The end of the expected message after its fixed part; unused and empty where status is
        // 0.
        const char *reason;
    } cases[] = {
        {"zero-length file", nullptr, 0, ""},
        {"database without tables", "PRAGMA user_version = 7", 0, ""},
        {"our own log", "CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, class TEXT NOT NULL, "
                        "sec INTEGER NOT NULL, nsec INTEGER NOT NULL, nvl BLOB NOT NULL)", 0, ""},
        {"another program's table", "CREATE TABLE inventory (x)", 1, "not our error log (table inventory)"},
        {"our table beside another", "CREATE TABLE records (id INTEGER PRIMARY KEY, class TEXT, sec INTEGER, "
                                     "nsec INTEGER, nvl BLOB); CREATE TABLE t (x)", 1, "not our error log (table t)"},
        {"a trigger on our table", "CREATE TABLE records (id INTEGER PRIMARY KEY, class TEXT, sec INTEGER, "
                                   "nsec INTEGER, nvl BLOB); CREATE TRIGGER tr AFTER INSERT ON records BEGIN "
                                   "SELECT 1; END", 1, "not our error log (trigger tr)"},
        {"rasdaemon's table beside ours", "CREATE TABLE records (id INTEGER PRIMARY KEY, class TEXT, sec INTEGER, "
                                          "nsec INTEGER, nvl BLOB); CREATE TABLE mce_record (id INTEGER PRIMARY KEY)",
         1, "rasdaemon's error database (table mce_record)"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string log = dir_ + "/log" + std::to_string(n++);
        // Braces are needed: std::ofstream(log); would declare a new variable called log instead
        // of creating the file. The temporary is destroyed at once and leaves a file of length
        // zero.
        if (c.sql == nullptr) std::ofstream{log};
        else ASSERT_TRUE(rasfix::exec(log, c.sql));
        // Read before the append so that a refusal can be checked byte for byte.
        const std::string before = slurp(log);
        Result a = run({"append", log, "ereport.cpu.x", "n=1"});
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.out, "");
        if (c.status == 0) {
            EXPECT_EQ(a.err, "");
            // Exit 0 alone does not show that the record was stored, so it is read back through
            // list.
            Result l = run({"list", log});
            EXPECT_NE(l.out.find(" ereport.cpu.x\n    class = \"ereport.cpu.x\"\n    n = 1\n"), std::string::npos)
                << l.out << l.err;
        } else {
            EXPECT_EQ(a.err, "fmdlog: " + log + ": file is another program's database, which is never written: " +
                                 c.reason + "\n");
            EXPECT_EQ(slurp(log), before);
        }
    }
    // Not a database, not a file: refused, nothing written.
    const std::string text = dir_ + "/text";
    // The temporary stream is destroyed at the end of this statement, which flushes the text
    // before fmdlog opens the file.
    std::ofstream(text) << "not a database at all, just a line of text\n";
    Result t = run({"append", text, "ereport.cpu.x"});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "fmdlog: " + text + ": file is not an error log: file is not a database\n");
    EXPECT_EQ(slurp(text), "not a database at all, just a line of text\n");
    Result d = run({"append", dir_, "ereport.cpu.x"});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "fmdlog: " + dir_ + ": file is not an error log: not a regular file\n");
}

// A name is a file name, never a URI: "file:...?mode=memory" and
// "?vfs=unix-none" name a file below the current directory, which is the
// one written; nothing is written where the URI points.
TEST_F(FmdlogTool, AppendTakesTheNameAsAFileNotAUri) {
    for (const char *query : {"?mode=memory", "?vfs=unix-none", "?immutable=1"}) {
        SCOPED_TRACE(query);
        const std::string uri = "file:" + dir_ + "/target.db" + query;
        // With dir_ as /t/d, the name taken literally from there is
        // /t/d/file:/t/d/target.db?mode=memory. Its parent directories do not exist yet, so the
        // append must fail; read as a URI, the same name could have succeeded.
        Result missing = run({"append", uri, "ereport.cpu.x"}, dir_);
        EXPECT_EQ(missing.status, 1) << missing.err;
        EXPECT_NE(missing.err.find("record could not be appended to error log"), std::string::npos) << missing.err;
        EXPECT_FALSE(fs::exists(dir_ + "/target.db"));

        // Creates the missing parents, for instance /t/d/file:/t/d, so the same append now
        // succeeds and the record ends up in the literal file.
        fs::create_directories(dir_ + "/file:" + dir_);
        Result a = run({"append", uri, "ereport.cpu.x", "n=2"}, dir_);
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_FALSE(fs::exists(dir_ + "/target.db"));
        // The full path of that file. It starts with dir_ rather than file:, so the listing finds
        // it without changing directory.
        const std::string literal = dir_ + "/file:" + dir_ + "/target.db" + query;
        Result l = run({"list", literal});
        EXPECT_EQ(l.status, 0) << l.err;
        EXPECT_NE(l.out.find("    n = 2\n"), std::string::npos) << l.out;
        // Removes the parents again; otherwise the first append for the next query would find them
        // and succeed.
        fs::remove_all(dir_ + "/file:");
    }
}

// The numbers of a JSON text outside its strings, as written.
std::vector<std::string> json_numbers(const std::string &json) {
    std::vector<std::string> out;
    bool in_string = false;
    for (size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (in_string) {
            // Skips the character after a backslash, so an escaped quote does not end the string
            // and its digits are not taken for numbers.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // Takes the longest run of number characters: {"a":-1,"b":"7"} yields only -1. With
            // nothing after the number, j is npos, substr takes the rest and the loop ends.
            size_t j = json.find_first_not_of("-0123456789.eE+", i);
            out.push_back(json.substr(i, j - i));
            // Steps back by one because the loop's ++i then lands on the first character after the
            // number.
            i = j - 1;
        }
    }
    return out;
}

// JSON values that every reader keeps exactly: registers and addresses as
// hexadecimal strings, signed columns signed, ids and numbers beyond 2^53
// as strings; times in ISO 8601, in the text listing too.
TEST_F(FmdlogTool, ListValuesSurviveEveryJsonReader) {
    rasfix::create(db_, {"schema-0.8.x.sql"});
    {
        rasfix::Writer w(db_);
        ASSERT_EQ(w.insert("mce_record", rasfix::mce_record("2026-10-25 02:13:52 +0100", 0x9c00004001010090ull,
                                                            0x12345040, 3, 7)),
                  SQLITE_DONE);
        ASSERT_EQ(w.insert("mc_event", rasfix::mc_event("2026-10-25 02:13:53 +0100", "Corrected", 2, "DIMM_A1",
                                                        0x12345000)),
                  SQLITE_DONE);
    }
    // Fixes the child's time zone, so 02:13:52 +0100 is printed as 01:13:52 with offset +00:00 on
    // any machine.
    setenv("TZ", "UTC0", 1);
    Result l = run({"list", "--json", db_});
    EXPECT_EQ(l.status, 0) << l.err;
    std::vector<std::string> lines;
    std::stringstream ss(l.out);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << l.out;
    // The id is 2^57 + 1, which a double would round to 2^57, hence the quotes. Small counts such
    // as cpu and bank stay plain numbers, while register values are hexadecimal strings.
    for (const char *want : {"{\"id\":\"144115188075855873\",\"time\":\"2026-10-25T01:13:52.000000000+00:00\","
                                    "\"sec\":1792890832,\"nsec\":0,\"class\":\"ereport.cpu.mce.mem-ce\"",
                                    "\"status\":\"0x9c00004001010090\"", "\"addr\":\"0x12345040\"",
                                    "\"mcgcap\":\"0x01000c14\"", "\"cpu\":3,", "\"bank\":7,",
                                    "\"ena\":\"144115188075855873\""})
        EXPECT_NE(lines[0].find(want), std::string::npos) << want << " in " << lines[0];
    // The layer value -1 must stay negative and not turn into a large unsigned number. A zero
    // syndrome is still padded to eight hex digits.
    for (const char *want : {"{\"id\":\"72057594037927937\",", "\"address\":\"0x12345000\"",
                                    "\"syndrome\":\"0x00000000\"", "\"lower_layer\":-1,", "\"middle_layer\":1,",
                                    "\"err_count\":2,", "\"grain\":64,"})
        EXPECT_NE(lines[1].find(want), std::string::npos) << want << " in " << lines[1];

    // Our own log: unsigned values, exact as numbers up to 2^53 only.
    const std::string own = dir_ + "/errlog";
    // The values sit around the limit: 2^53 stays a number, 2^53 + 1 is the first integer a double
    // cannot hold and becomes a string, and 2^64 - 1 is the largest unsigned 64-bit value.
    ASSERT_EQ(run({"append", own, "ereport.cpu.x", "small=9007199254740992", "big=9007199254740993",
                   "top=18446744073709551615"}).status, 0);
    Result o = run({"list", "--json", own});
    EXPECT_EQ(o.status, 0);
    for (const char *want : {"{\"id\":\"1\",", "\"small\":9007199254740992,", "\"big\":\"9007199254740993\",",
                                    "\"top\":\"18446744073709551615\"}"})
        EXPECT_NE(o.out.find(want), std::string::npos) << want << " in " << o.out;

    // No number anywhere that a double would round.
    for (const std::string &n : json_numbers(l.out + o.out)) {
        // Parsed as long double because a plain double would round 2^53 + 1 down to 2^53 and let
        // it pass. Where long double is wider, as on x86-64 Linux, the excess is seen.
        long double x = std::strtold(n.c_str(), nullptr);
        EXPECT_LE(x < 0 ? -x : x, 9007199254740992.0L) << n;
    }

    // The text listing shows the same id, time and hexadecimal forms, but without quotes around
    // them.
    Result t = run({"list", db_});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out.rfind("144115188075855873 2026-10-25T01:13:52.000000000+00:00 ereport.cpu.mce.mem-ce\n", 0), 0u)
        << t.out;
    for (const char *want : {"    status = 0x9c00004001010090\n", "    lower_layer = -1\n", "    cpu = 3\n"})
        EXPECT_NE(t.out.find(want), std::string::npos) << want << " in " << t.out;
}
