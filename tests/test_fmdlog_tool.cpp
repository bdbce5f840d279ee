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
#include <sstream>
#include <string>
#include <vector>

#include "ras_fixture.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;  // exit status, -1: did not exit
    std::string out, err;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class FmdlogTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = rasfix::temp_dir("fmdlog-tool");
        db_ = dir_ + "/ras-mc_event.db";
        unsetenv("VIRADODE_RAS_DB");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Result fmdlog with args; its output captured in files.
    Result run(const std::vector<std::string> &args) {
        std::vector<std::string> all = {std::string(VIRADODE_BUILD_DIR) + "/fmdlog/fmdlog"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        Result r;
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return r;
        int st = 0;
        waitpid(pid, &st, 0);
        if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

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
    EXPECT_EQ(run({"append", log2, "ereport.\x1b[31mred", "msg=a\x07" "b\\c"}).status, 0);
    l = run({"list", log2});
    EXPECT_EQ(l.status, 0);
    EXPECT_NE(l.out.find(" ereport.\\x1b[31mred\n    class = \"ereport.\\x1b[31mred\"\n    msg = \"a\\x07b\\\\c\"\n"),
              std::string::npos)
        << l.out;
    EXPECT_EQ(l.out.find('\x1b'), std::string::npos);
}

TEST_F(FmdlogTool, ListsRasdaemonsDatabaseAsJsonWithFilters) {
    ras_rows();
    Result l = run({"list", "--json", db_});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    std::vector<std::string> lines;
    std::stringstream ss(l.out);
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
    Result c = run({"list", "--class", "ereport.cpu.edac.*", "--json"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, lines[0] + "\n" + lines[1] + "\n");
    Result s = run({"list", "-j", "--since", "@1792891200"});  // 02:20:00 +0100
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, lines[1] + "\n" + lines[2] + "\n");
    Result none = run({"list", "--class", "ereport.fm.*"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out + none.err, "");
}

TEST_F(FmdlogTool, SummaryCountsPerClassAndMemoryLabel) {
    ras_rows();
    Result s = run({"summary", "--json", db_});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out,
              "{\"total\":5,\"classes\":{\"ereport.cpu.edac.ce\":3,\"ereport.cpu.edac.ue\":1,"
              "\"ereport.io.pcie.ue-fatal\":1},\"labels\":{\"DIMM_A1\":3,\"DIMM_B2\":1}}\n");
    Result t = run({"summary", db_});
    EXPECT_EQ(t.status, 0);
    EXPECT_NE(t.out.find("ereport.cpu.edac.ce                               3\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\nmemory label"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("DIMM_B2                                           1\n"), std::string::npos) << t.out;
}

// A damaged log: what precedes the damage, then the error, exit 1 within a
// second; a missing log: exit 1.
TEST_F(FmdlogTool, DamagedOrMissingLogFails) {
    ras_rows();
    // mc_event's page (the last one) overwritten.
    {
        std::fstream f(db_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0, std::ios::end);
        std::streamoff size = f.tellp();
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'mc_event'", -1, &st, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        std::streamoff root = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        ASSERT_LT((root - 1) * 4096, size);
        f.seekp((root - 1) * 4096);
        std::string junk(4096, '\xa5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto t0 = std::chrono::steady_clock::now();
    for (const char *cmd : {"list", "summary"}) {
        Result l = run({cmd, db_});
        EXPECT_EQ(l.status, 1) << cmd;
        EXPECT_NE(l.err.find("error log is truncated or corrupted"), std::string::npos) << l.err;
    }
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
    rasfix::hot_journal_naming(db_, victim);
    for (const char *cmd : {"list", "summary"}) {
        Result l = run({cmd, db_});
        EXPECT_EQ(l.status, 1) << cmd;
        EXPECT_EQ(l.out, "");
        EXPECT_EQ(l.err, "fmdlog: " + db_ + ": error log has a hot journal left by a crashed writer: " + db_ +
                             ": left for the log's writer to roll back\n");
    }
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::exists(db_ + "-journal"));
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
    for (auto &c : cols)
        if (c.first == "err_msg") c.second = std::string(20u << 20, 'm');
    rasfix::Writer w(db_);
    ASSERT_EQ(w.insert("mc_event", cols), SQLITE_DONE);
    Result l = run({"list", db_});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.err, "");
    EXPECT_NE(l.out.find("    err_msg = \"" + std::string(65536, 'm') + "[cut: 20971520 bytes]\"\n"), std::string::npos);
    EXPECT_LT(l.out.size(), 70000u);
    EXPECT_NE(l.out.find("    label = \"DIMM_A1\"\n"), std::string::npos);
    Result s = run({"summary", "--json", db_});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, "{\"total\":3,\"classes\":{\"ereport.cpu.edac.ce\":3},\"labels\":{\"DIMM_A1\":3}}\n");
}

TEST_F(FmdlogTool, UsageErrorsExitTwoHelpAndVersionZero) {
    struct Case {
        std::vector<std::string> args;
        int status;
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
        EXPECT_EQ(r.out.rfind("usage: fmdlog list", 0), 0u);
        EXPECT_NE(r.out.find("--since TIME"), std::string::npos);
    }
    Result v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "fmdlog 2\n");
    Result lh = run({"list", "--help"});
    EXPECT_EQ(lh.status, 0);
    EXPECT_EQ(lh.out.rfind("usage: fmdlog list", 0), 0u);
}
