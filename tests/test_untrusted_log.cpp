// Logs the reader did not create, built the way an adversary builds them
// (issue 27): a hot journal that names a super-journal outside the log's
// directory, generated columns that would cost gigabytes, virtual tables
// and views named as rasdaemon's tables, ids that are not the rowid, values
// longer than a reader takes, schemas and rounds over the reader's bounds.
// Each case checks what the reader must do: touch nothing, read only
// ordinary stored columns of rowid tables, stay within its bounds, and say
// why a table or a record is left out.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fmd_log.h"
#include "fmd_log_int.h"
#include "ras_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kTs = "2026-10-25 02:13:52 +0100";
constexpr size_t kCap = 65536;  // the documented cap of a value

struct Rec {
    uint64_t id;
    std::string cls;
    std::map<std::string, std::string> pairs;  // integers in decimal
};

// What a pass handed out: records, and the errors told to the callback
// with fmd_log_errmsg's text at the time.
struct Seen {
    std::vector<Rec> recs;
    std::vector<std::pair<int, std::string>> errors;
};

int collect(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    Rec r{rp->fr_id, rp->fr_class, rasfix::string_pairs(rp->fr_nvl)};
    static_cast<Seen *>(arg)->recs.push_back(r);
    return 0;
}

int note(fmd_log_t *lp, int err, void *arg) {
    static_cast<Seen *>(arg)->errors.emplace_back(err, fmd_log_errmsg(lp, err));
    return 0;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every file of a directory with its bytes: what a reader must not change.
std::map<std::string, std::string> contents(const std::string &dir) {
    std::map<std::string, std::string> out;
    for (auto &e : fs::directory_iterator(dir)) out[e.path().filename().string()] = slurp(e.path().string());
    return out;
}

// rasdaemon 0.6.8's CREATE statement of table, from tests/data/rasdaemon.
std::string create_of(const std::string &table) {
    std::istringstream in(rasfix::schema_text("schema-0.8.x.sql"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("CREATE TABLE IF NOT EXISTS " + table + " (", 0) == 0) return line;
    ADD_FAILURE() << "no table " << table;
    return "";
}

// The same statement with its "id INTEGER PRIMARY KEY" written as decl, and
// extra columns at the end.
std::string variant(const std::string &table, const std::string &decl, const std::string &extra = "",
                    const std::string &suffix = "") {
    std::string sql = create_of(table);
    size_t at = sql.find("id INTEGER PRIMARY KEY");
    if (at != std::string::npos) sql.replace(at, std::string("id INTEGER PRIMARY KEY").size(), decl);
    size_t end = sql.rfind(')');
    if (!extra.empty()) sql.insert(end, ", " + extra);
    if (!suffix.empty()) sql.insert(sql.rfind(')') + 1, " " + suffix);
    return sql;
}

class UntrustedLog : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = rasfix::temp_dir("untrusted-log");
        outside_ = rasfix::temp_dir("untrusted-outside");
        db_ = dir_ + "/ras-mc_event.db";
    }
    void TearDown() override {
        for (fmd_log_t *lp : open_) fmd_log_close(lp);
        fmd_log_tune_round_steps(0);
        fs::remove_all(dir_);
        fs::remove_all(outside_);
    }

    fmd_log_t *open(int *err = nullptr) {
        int e = -1;
        fmd_log_t *lp = fmd_log_open_timeout(FMD_LOG_VERSION, db_.c_str(), 0, &e);
        if (err != nullptr) *err = e;
        if (lp != nullptr) open_.push_back(lp);
        return lp;
    }
    int pass(fmd_log_t *lp, Seen *s) { return fmd_log_xiter(lp, 1, 0, nullptr, collect, note, s, nullptr); }

    void insert(const std::string &table, const rasfix::Cols &cols) {
        rasfix::Writer w(db_);
        ASSERT_EQ(w.insert(table, cols), SQLITE_DONE) << table;
    }
    void aer_row() {
        insert("aer_event", {{"timestamp", std::string(kTs)}, {"dev_name", std::string("0000:00:1c.0")},
                             {"err_type", std::string("Corrected")}, {"err_msg", std::string("Receiver Error")}});
    }

    std::string dir_, outside_, db_;
    std::vector<fmd_log_t *> open_;
};

}  // namespace

// Row 1.  A hot journal that names a super-journal: the engine deletes the
// super-journal when it rolls the journal back, and a reader that reopened
// the log read-write to do so deleted any file the journal's maker chose.
// Now no reader rolls it back: the log is EFMDLOG_JOURNAL (on open and on
// a handle opened before), the victim outside the log's directory and
// every file beside the log stay as they were, byte for byte.  A journal
// that does not start with the magic is no different.
TEST_F(UntrustedLog, HotJournalNamingASuperJournalDeletesNothing) {
    for (bool magic : {true, false}) {
        SCOPED_TRACE(magic ? "journal with its magic" : "journal without its magic");
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        rasfix::create(db_, {"schema-0.6.8-debian.sql"});
        insert("mc_event", rasfix::mc_event(kTs, "Corrected", 1, "DIMM_A1", 0x1000));
        const std::string victim = outside_ + "/victim";
        rasfix::write_file(victim, "precious\n");
        fmd_log_t *before = open();
        ASSERT_NE(before, nullptr);
        Seen s;
        ASSERT_EQ(pass(before, &s), 0);
        ASSERT_EQ(s.recs.size(), 1u);

        rasfix::hot_journal_naming(db_, victim, magic);
        const auto files = contents(dir_);
        ASSERT_EQ(files.size(), 2u);  // the log and its journal

        int err = 0;
        fmd_log_t *lp = open(&err);
        Seen s2, s3;
        int rc = pass(before, &s2);
        if (magic) {
            EXPECT_EQ(lp, nullptr);
            EXPECT_EQ(err, EFMDLOG_JOURNAL);
            EXPECT_NE(std::string(fmd_log_errmsg(nullptr, err)).find("hot journal"), std::string::npos)
                << fmd_log_errmsg(nullptr, err);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(fmd_log_errno(before), EFMDLOG_JOURNAL);
            EXPECT_NE(std::string(fmd_log_errmsg(before, EFMDLOG_JOURNAL)).find("left for the log's writer"),
                      std::string::npos);
            EXPECT_EQ(fmd_log_xiter(before, FMD_LOG_SKIP, 0, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
        } else {
            // The engine would call it hot too; a reader reads the log as it is.
            ASSERT_NE(lp, nullptr) << fmd_log_errmsg(nullptr, err);
            EXPECT_EQ(pass(lp, &s3), 0);
            EXPECT_EQ(s3.recs.size(), 1u);
            EXPECT_EQ(rc, 0);
        }
        EXPECT_TRUE(fs::exists(victim)) << "the super-journal named by the journal was deleted";
        EXPECT_EQ(slurp(victim), "precious\n");
        EXPECT_EQ(contents(dir_), files) << "a file beside the log changed";
        fmd_log_close(before);
        if (lp != nullptr) fmd_log_close(lp);
        open_.clear();
    }
}

// A zero-length log (rasdaemon not started yet) is an empty log given to
// no engine: a write-ahead file and a journal beside it stay (the engine
// deletes the write-ahead file of a database of no pages even on a
// read-only connection).
TEST_F(UntrustedLog, ZeroLengthLogTouchesNothingBesideIt) {
    rasfix::write_file(db_, "");
    rasfix::write_file(db_ + "-wal", std::string(4096, 'w'));
    rasfix::write_file(db_ + "-journal", "\xd9\xd5\x05\xf9 not a journal");
    const auto files = contents(dir_);
    fmd_log_t *lp = open();
    ASSERT_NE(lp, nullptr);
    Seen s;
    EXPECT_EQ(pass(lp, &s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
    EXPECT_EQ(pass(lp, &s), 0);
    EXPECT_TRUE(s.recs.empty());
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(contents(dir_), files);
}

// Row 2.  An 8 KB database whose mc_event has a generated column that
// would cost a gigabyte (zeroblob, printf with a huge width, nested
// replace) or cannot be computed at all (an integer overflow): the stored
// columns are read, the generated one never is.  The engine's memory stays
// small (its high-water mark, measured across the read).
TEST_F(UntrustedLog, GeneratedColumnsAreNeverComputed) {
    const std::vector<std::string> exprs = {
        "g BLOB AS (zeroblob(999999999))",
        "g TEXT AS (printf('%.*c', 999999999, 'x'))",
        "g TEXT AS (replace(replace(replace(replace(replace(printf('%.*c', 1000, 'x'), 'x', 'xxxxxxxxxx'), "
        "'x', 'xxxxxxxxxx'), 'x', 'xxxxxxxxxx'), 'x', 'xxxxxxxxxx'), 'x', 'xxxxxxxxxx'))",
        "g INTEGER AS (abs(-9223372036854775807 - 1))",  // an error whenever computed
        "g INTEGER AS (abs(-9223372036854775807 - 1)) STORED",
    };
    for (const std::string &g : exprs) {
        SCOPED_TRACE(g);
        fs::remove(db_);
        // The writer would compute the column (a stored one, and a virtual
        // one for its checks): the row goes in first, the column after it,
        // into the schema, as one who makes such a file may do.
        ASSERT_TRUE(rasfix::exec(db_, create_of("mc_event")));
        insert("mc_event", rasfix::mc_event(kTs, "Corrected", 2, "DIMM_A1", 0x1000));
        std::string sql = variant("mc_event", "id INTEGER PRIMARY KEY", g);
        sql = sql.substr(0, sql.rfind(';'));
        std::string quoted;
        for (char c : sql) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        ASSERT_TRUE(rasfix::exec(db_, "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = '" + quoted +
                                          "' WHERE name = 'mc_event'"));
        EXPECT_LE(fs::file_size(db_), 8192u);
        sqlite3_memory_highwater(1);
        fmd_log_t *lp = open();
        ASSERT_NE(lp, nullptr);
        Seen s;
        ASSERT_EQ(pass(lp, &s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
        ASSERT_EQ(s.recs.size(), 1u);
        EXPECT_EQ(s.recs[0].cls, "ereport.cpu.edac.ce");
        EXPECT_EQ(s.recs[0].pairs.count("g"), 0u);
        EXPECT_EQ(s.recs[0].pairs.at("label"), "DIMM_A1");
        EXPECT_EQ(s.recs[0].pairs.at("err_count"), "2");
        EXPECT_LT(sqlite3_memory_highwater(0), 16 << 20);
        EXPECT_TRUE(s.errors.empty());
    }
}

// Row 3.  A virtual table (FTS5, FTS4, R-Tree) or a view named mc_event is
// not read: its module would run over shadow tables the file controls.
// Alone it leaves no source (EFMDLOG_NOTLOG, naming the table); beside an
// ordinary table, that table is read and the callback is told once.
TEST_F(UntrustedLog, VirtualTablesAndViewsAreNotSources) {
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"CREATE VIRTUAL TABLE mc_event USING fts5(timestamp, err_type, label)", "a virtual table"},
        {"CREATE VIRTUAL TABLE mc_event USING fts4(timestamp, err_type, label)", "a virtual table"},
        {"CREATE VIRTUAL TABLE mc_event USING rtree(id, x0, x1)", "a virtual table"},
        {"CREATE VIEW mc_event AS SELECT 1 AS id, '2026-10-25 02:13:52 +0100' AS timestamp", "a view"},
    };
    for (auto &[create, why] : kinds) {
        SCOPED_TRACE(create);
        for (bool beside : {false, true}) {
            fs::remove(db_);
            ASSERT_TRUE(rasfix::exec(db_, create));
            if (create.find("rtree") != std::string::npos) {
                ASSERT_TRUE(rasfix::exec(db_, "INSERT INTO mc_event VALUES (1, 0, 1)"));
            } else if (create.find("VIEW") == std::string::npos) {
                ASSERT_TRUE(rasfix::exec(db_, "INSERT INTO mc_event VALUES ('" + std::string(kTs) +
                                                  "', 'Corrected', 'DIMM_A1')"));
            }
            const std::string want = "mc_event: " + why + ", not read";
            if (!beside) {
                int err = 0;
                EXPECT_EQ(open(&err), nullptr);
                EXPECT_EQ(err, EFMDLOG_NOTLOG);
                EXPECT_NE(std::string(fmd_log_errmsg(nullptr, err)).find(want), std::string::npos)
                    << fmd_log_errmsg(nullptr, err);
                continue;
            }
            ASSERT_TRUE(rasfix::exec(db_, create_of("aer_event")));
            aer_row();
            fmd_log_t *lp = open();
            ASSERT_NE(lp, nullptr);
            Seen s;
            ASSERT_EQ(pass(lp, &s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
            ASSERT_EQ(s.recs.size(), 1u);
            EXPECT_EQ(s.recs[0].cls, "ereport.io.pcie.ce");
            ASSERT_EQ(s.errors.size(), 1u);
            EXPECT_EQ(s.errors[0].first, EFMDLOG_TABLE);
            EXPECT_EQ(s.errors[0].second, "a table of the error log is not read: " + want);
            EXPECT_EQ(fmd_log_errno(lp), 0);
            Seen again;
            aer_row();
            ASSERT_EQ(pass(lp, &again), 0);
            EXPECT_EQ(again.recs.size(), 1u);
            EXPECT_TRUE(again.errors.empty());  // told once per handle
        }
    }
}

// Row 4.  id must be the rowid: a plain column (each batch would scan and
// sort the table again), INT PRIMARY KEY, INTEGER PRIMARY KEY DESC (both an
// index beside the table), a table without rowids or an id that is not a
// stored column make the table no source, with the reason; a key declared
// as a table constraint is the rowid all the same, and read.
TEST_F(UntrustedLog, IdMustBeTheRowid) {
    struct Case {
        std::string create;
        bool read;
        std::string why;
    };
    const std::vector<Case> cases = {
        {variant("mc_event", "id INTEGER"), false, "id is not its rowid (INTEGER PRIMARY KEY)"},
        {variant("mc_event", "id INT PRIMARY KEY"), false, "id is not its rowid (INTEGER PRIMARY KEY)"},
        {variant("mc_event", "id INTEGER PRIMARY KEY DESC"), false, "id is not its rowid (INTEGER PRIMARY KEY)"},
        {variant("mc_event", "id TEXT PRIMARY KEY"), false, "id is not its rowid (INTEGER PRIMARY KEY)"},
        {variant("mc_event", "id INTEGER PRIMARY KEY", "", "WITHOUT ROWID"), false, "a table without rowids"},
        {variant("mc_event", "id INTEGER", "PRIMARY KEY (id, err_count)"), false,
         "id is not its rowid (INTEGER PRIMARY KEY)"},
        {variant("mc_event", "x INTEGER", "id INTEGER AS (x) VIRTUAL"), false, "no stored column id"},
        {variant("mc_event", "id INTEGER", "PRIMARY KEY (id)"), true, ""},
    };
    for (const Case &c : cases) {
        const std::string &create = c.create;
        const std::string &why = c.why;
        SCOPED_TRACE(create);
        fs::remove(db_);
        ASSERT_TRUE(rasfix::exec(db_, create + ";" + create_of("aer_event")));
        for (int i = 1; i <= 3; ++i) {
            std::string id = create.find("id TEXT") != std::string::npos ? "'" + std::to_string(i) + "'"
                                                                         : std::to_string(i);
            std::string idcol = create.find("x INTEGER") != std::string::npos ? "x" : "id";
            ASSERT_TRUE(rasfix::exec(db_, "INSERT INTO mc_event (" + idcol + ", timestamp, err_count, err_type, label) "
                                          "VALUES (" + id + ", '" + kTs + "', 1, 'Corrected', 'DIMM_A1')"));
        }
        aer_row();
        fmd_log_t *lp = open();
        ASSERT_NE(lp, nullptr);
        Seen s;
        ASSERT_EQ(pass(lp, &s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
        size_t edac = std::count_if(s.recs.begin(), s.recs.end(),
                                    [](const Rec &r) { return r.cls == "ereport.cpu.edac.ce"; });
        EXPECT_EQ(s.recs.size() - edac, 1u);  // the AER row, always
        if (c.read) {
            EXPECT_EQ(edac, 3u);
            EXPECT_TRUE(s.errors.empty());
        } else {
            EXPECT_EQ(edac, 0u);
            ASSERT_EQ(s.errors.size(), 1u);
            EXPECT_EQ(s.errors[0].first, EFMDLOG_TABLE);
            EXPECT_EQ(s.errors[0].second, "a table of the error log is not read: mc_event: " + why + ", not read");
        }
    }
}

// Row 5.  Values longer than the cap (65536 bytes) are cut to their first
// 65536 bytes (a blob's hex text to twice that) and end with "[cut: N
// bytes]"; one of exactly the cap is whole.  The row's other values, and
// the rows before and after it, are read as they are; the engine never
// builds the long values (its memory stays below one of them).  Read both
// without locks (a rollback-journal log) and with them (write-ahead mode).
TEST_F(UntrustedLog, LongValuesAreCutWithAMark) {
    const size_t big = 12u << 20;  // 12 MiB
    std::string long_text(big, 'x');
    long_text.replace(0, 5, "start");
    long_text.replace(kCap - 3, 6, "CAPCAP");  // across the cut
    std::string long_blob(big, '\0');
    for (size_t i = 0; i < big; ++i) long_blob[i] = static_cast<char>(i * 7);
    const std::string exact(kCap, 'e');
    auto hex = [](const std::string &b) {
        static const char d[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : b) {
            out += d[c >> 4];
            out += d[c & 15];
        }
        return out;
    };
    for (bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        rasfix::create(db_, {"schema-0.8.x.sql"});
        if (wal) {
            ASSERT_TRUE(rasfix::exec(db_, "PRAGMA journal_mode = WAL"));
        }
        insert("mc_event", rasfix::mc_event(kTs, "Corrected", 1, "BEFORE", 1));
        rasfix::Cols cols = rasfix::mc_event(kTs, "Uncorrected", 3, exact, 2);
        for (auto &c : cols)
            if (c.first == "err_msg") c.second = long_text;
        insert("mc_event", cols);
        insert("mc_event", rasfix::mc_event(kTs, "Corrected", 1, "AFTER", 3));
        insert("extlog_event", {{"timestamp", std::string(kTs)}, {"etype", 2LL}, {"severity", 2LL},
                                {"fru_id", rasfix::Blob{std::string("\x01\x02", 2)}}, {"fru_text", std::string("CPU0")},
                                {"cper_data", rasfix::Blob{long_blob}}});
        sqlite3_memory_highwater(1);
        fmd_log_t *lp = open();
        ASSERT_NE(lp, nullptr);
        Seen s;
        ASSERT_EQ(pass(lp, &s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
        EXPECT_LT(sqlite3_memory_highwater(0), static_cast<sqlite3_int64>(big / 2));
        ASSERT_EQ(s.recs.size(), 4u);
        std::map<std::string, const Rec *> by;
        for (const Rec &r : s.recs) by[r.pairs.at("detector")] = &r;
        ASSERT_EQ(by.count("BEFORE") + by.count("AFTER") + by.count(exact) + by.count("CPU0"), 4u);
        const Rec &cut = *by.at(exact);
        EXPECT_EQ(cut.cls, "ereport.cpu.edac.ue");
        EXPECT_EQ(cut.pairs.at("label"), exact);  // exactly the cap: whole
        EXPECT_EQ(cut.pairs.at("err_count"), "3");
        EXPECT_EQ(cut.pairs.at("address"), "2");
        EXPECT_EQ(cut.pairs.at("err_msg"), long_text.substr(0, kCap) + "[cut: " + std::to_string(big) + " bytes]");
        const Rec &ext = *by.at("CPU0");
        EXPECT_EQ(ext.cls, "ereport.cpu.extlog.ce");
        EXPECT_EQ(ext.pairs.at("fru_id"), "0102");
        EXPECT_EQ(ext.pairs.at("cper_data"), hex(long_blob.substr(0, kCap)) + "[cut: " + std::to_string(big) + " bytes]");
        EXPECT_EQ(by.at("AFTER")->pairs.at("address"), "3");
        EXPECT_TRUE(s.errors.empty());
    }
}

// A column of REAL affinity (rasdaemon has none) is the one whose type the
// engine tells only by building its value: a long text or blob there
// refuses its record (the callback is told which column), a short one is
// read as it is, and so are the rows around it.  (Found by
// fuzz_fmdlog_schema.)
TEST_F(UntrustedLog, LongValueInARealColumnRefusesItsRecord) {
    ASSERT_TRUE(rasfix::exec(db_, variant("mc_event", "id INTEGER PRIMARY KEY", "extra REAL")));
    for (const std::string &extra : {std::string("short"), std::string(4u << 20, 'r'), std::string("2.5")}) {
        rasfix::Cols cols = rasfix::mc_event(kTs, "Corrected", 1, "DIMM_A1", 0);
        cols.emplace_back("extra", extra);
        for (auto &c : cols)
            if (c.first == "err_msg") c.second = std::string(100000, 'm');  // cut, as anywhere
        insert("mc_event", cols);
    }
    fmd_log_t *lp = open();
    ASSERT_NE(lp, nullptr);
    sqlite3_memory_highwater(1);
    Seen s;
    ASSERT_EQ(pass(lp, &s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
    EXPECT_LT(sqlite3_memory_highwater(0), 1 << 20);
    ASSERT_EQ(s.recs.size(), 2u);
    EXPECT_EQ(s.recs[0].pairs.at("extra"), "short");
    EXPECT_EQ(s.recs[1].pairs.at("extra"), "2.5");
    EXPECT_TRUE(s.recs[0].pairs.at("err_msg") == std::string(kCap, 'm') + "[cut: 100000 bytes]");
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].first, EFMDLOG_RECORD);
    EXPECT_EQ(s.errors[0].second, "malformed record in error log: mc_event record 2: extra: a value of REAL "
                                  "affinity longer than 65536 bytes");
}

// The same cut in a database whose text is UTF-16: the first 65536 bytes
// of the stored text, converted, then the mark.
TEST_F(UntrustedLog, LongTextOfAUtf16DatabaseIsCutToo) {
    ASSERT_TRUE(rasfix::exec(db_, "PRAGMA encoding = 'UTF-16le'; " + create_of("mc_event")));
    rasfix::Cols cols = rasfix::mc_event(kTs, "Corrected", 1, "DIMM_A1", 0);
    for (auto &c : cols)
        if (c.first == "err_msg") c.second = std::string(100000, 'u');
    insert("mc_event", cols);
    fmd_log_t *lp = open();
    ASSERT_NE(lp, nullptr);
    Seen s;
    ASSERT_EQ(pass(lp, &s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
    ASSERT_EQ(s.recs.size(), 1u);
    EXPECT_EQ(s.recs[0].pairs.at("label"), "DIMM_A1");
    // 100000 characters are 200000 bytes in UTF-16.
    const std::string &got = s.recs[0].pairs.at("err_msg");
    EXPECT_TRUE(got == std::string(kCap / 2, 'u') + "[cut: 200000 bytes]")
        << got.size() << " bytes: " << got.substr(0, 40) << " ... " << got.substr(got.size() > 40 ? got.size() - 40 : 0);
}

// Our own log: a record whose list is longer than 32 MiB is malformed
// (the callback is told, with the record and why), its neighbours are read,
// and fmd_log_append refuses to write such a record.
TEST_F(UntrustedLog, OwnLogRecordOverTheCapIsRefused) {
    const std::string log = dir_ + "/errlog";
    auto append = [&](const std::string &pad) {
        nvlist_t *nvl = nullptr;
        nvlist_alloc(&nvl, 0, 0);
        nvlist_add_string(nvl, "class", "ereport.cpu.x");
        nvlist_add_string(nvl, "pad", pad.c_str());
        int rc = fmd_log_append(log.c_str(), "ereport.cpu.x", 1, 2, nvl);
        nvlist_free(nvl);
        return rc;
    };
    ASSERT_EQ(append("first"), 0);
    EXPECT_EQ(append(std::string(33u << 20, 'p')), EFBIG);
    // Written by a writer of its own, without the cap.
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(log.c_str(), &db), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO records (class, sec, nsec, nvl) VALUES ('ereport.cpu.x', 1, 2, ?1)",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        std::string huge((32u << 20) + 1, 'h');
        sqlite3_bind_blob(st, 1, huge.data(), static_cast<int>(huge.size()), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    ASSERT_EQ(append("last"), 0);
    int err = 0;
    fmd_log_t *lp = fmd_log_open_timeout(FMD_LOG_VERSION, log.c_str(), 0, &err);
    ASSERT_NE(lp, nullptr);
    open_.push_back(lp);
    sqlite3_memory_highwater(1);
    Seen s;
    ASSERT_EQ(pass(lp, &s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
    EXPECT_LT(sqlite3_memory_highwater(0), 16 << 20);
    ASSERT_EQ(s.recs.size(), 2u);
    EXPECT_EQ(s.recs[0].pairs.at("pad"), "first");
    EXPECT_EQ(s.recs[1].pairs.at("pad"), "last");
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].first, EFMDLOG_RECORD);
    EXPECT_EQ(s.errors[0].second, "malformed record in error log: records record 2: longer than 33554432 bytes");
}

// A schema statement longer than the length limit, and a round that takes
// the engine more steps than its bound (made small here), fail with
// EFMDLOG_LIMIT and say which bound; with the default bound the same log is
// read, with locks (write-ahead mode) and without.
TEST_F(UntrustedLog, SchemaAndRoundsOverTheBoundsAreRefused) {
    ASSERT_TRUE(rasfix::exec(db_, variant("mc_event", "id INTEGER PRIMARY KEY",
                                          "pad TEXT DEFAULT '" + std::string(70000, 'd') + "'")));
    int err = 0;
    EXPECT_EQ(open(&err), nullptr);
    EXPECT_EQ(err, EFMDLOG_LIMIT);
    EXPECT_NE(std::string(fmd_log_errmsg(nullptr, err)).find("exceeds the bounds of a reader"), std::string::npos)
        << fmd_log_errmsg(nullptr, err);

    for (bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        rasfix::create(db_, {"schema-0.6.8-debian.sql"});
        if (wal) {
            ASSERT_TRUE(rasfix::exec(db_, "PRAGMA journal_mode = WAL"));
        }
        // rasdaemon's rows, in one transaction.
        ASSERT_TRUE(rasfix::exec(db_, "INSERT INTO mc_event (timestamp, err_count, err_type, err_msg, label, mc, "
                                      "top_layer, middle_layer, lower_layer, address, grain, syndrome, driver_detail) "
                                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
                                      "SELECT '" + std::string(kTs) + "', 1, 'Corrected', 'memory read error', "
                                      "'DIMM_A1', 0, 0, 1, -1, x * 64, 64, 0, '' FROM c"));
        fmd_log_t *lp = open();
        ASSERT_NE(lp, nullptr);
        fmd_log_tune_round_steps(2000);
        Seen s;
        EXPECT_EQ(pass(lp, &s), -1);
        EXPECT_EQ(fmd_log_errno(lp), EFMDLOG_LIMIT);
        EXPECT_NE(std::string(fmd_log_errmsg(lp, EFMDLOG_LIMIT)).find("more than 2000 steps of the engine in one round"),
                  std::string::npos)
            << fmd_log_errmsg(lp, EFMDLOG_LIMIT);
        EXPECT_LT(s.recs.size(), 2000u);
        fmd_log_tune_round_steps(0);
        Seen all;
        ASSERT_EQ(pass(lp, &all), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
        EXPECT_EQ(s.recs.size() + all.recs.size(), 2000u);
    }
}
