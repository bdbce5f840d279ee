// rasdaemon's error database read as the error log: every table of every
// version, classes, pairs, times, passes that see only new rows, damage,
// and a writer that inserts the way rasdaemon does while readers read.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fmd_log.h"
#include "fmd_ras.h"
#include "ras_fixture.h"

namespace fs = std::filesystem;
using rasfix::Blob;
using rasfix::Cols;

namespace {

// What a pass handed to its callback.
struct Rec {
    // The same number as the record's "ena" pair, which the tests check against its decimal text.
    // It is also what the tests use to tell whether a record was visited twice.
    uint64_t id;
    std::string cls;
    uint64_t sec;
    std::map<std::string, std::string> pairs;  // integers in decimal
};

// Copies the class and the pairs into strings of its own, so a Rec can be examined after the pass
// has ended. Returning 0 lets the pass go on; a nonzero return, as in count_only further down,
// ends it.
int collect(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    Rec r{rp->fr_id, rp->fr_class, rp->fr_sec, rasfix::string_pairs(rp->fr_nvl)};
    static_cast<std::vector<Rec> *>(arg)->push_back(r);
    return 0;
}

class RasDb : public ::testing::Test {
protected:
    // Sets up a directory and a path, not a database. Each test makes the file itself, since some
    // need a particular schema and one starts from a zero-length file.
    void SetUp() override {
        dir_ = rasfix::temp_dir("rasdb-test");
        db_ = dir_ + "/ras-mc_event.db";
    }
    void TearDown() override {
        // Handles are closed before their directory goes. A test that closes a handle from open()
        // itself has to take it out of open_ as well, or it would be closed a second time here.
        for (fmd_log_t *lp : open_) fmd_log_close(lp);
        fs::remove_all(dir_);
    }

    // An empty path means the fixture's db_. The handle belongs to the fixture, so callers can
    // write pass(open(), ...) and never close it. A failed open is recorded as a test failure but
    // still returns null, so a test that goes on to use the handle on its own account checks it
    // first.
    fmd_log_t *open(const std::string &path = "") {
        int err = -1;
        fmd_log_t *lp = fmd_log_open(FMD_LOG_VERSION, (path.empty() ? db_ : path).c_str(), &err);
        EXPECT_NE(lp, nullptr) << fmd_log_errmsg(nullptr, err);
        if (lp != nullptr) open_.push_back(lp);
        return lp;
    }

    // One pass: 0 or -1, the records in *out.
    int pass(fmd_log_t *lp, std::vector<Rec> *out) {
        // Emptied first, so after the call *out holds this pass alone, and an empty vector means
        // the pass visited nothing.
        out->clear();
        // The position is kept in the handle, not here: calling this again with the same lp
        // continues, while a fresh handle starts from the first row. No error callback is given,
        // so a failure shows as -1 and in fmd_log_errno.
        return fmd_log_xiter(lp, 1, 0, nullptr, collect, nullptr, out, nullptr);
    }

    // Uses a Writer that lives for this one row. ASSERT_EQ inside a helper leaves the helper only,
    // so after a failed insert the calling test continues with the failure recorded.
    void insert(const std::string &table, const Cols &cols) {
        rasfix::Writer w(db_);
        ASSERT_EQ(w.insert(table, cols), SQLITE_DONE) << table;
    }

    std::string dir_, db_;
    // The handles TearDown has to close; failed opens are never put here.
    std::vector<fmd_log_t *> open_;
};

constexpr const char *kTs = "2026-10-25 02:13:52 +0100";
// Worked out: 02:13:52 at +0100 is 01:13:52 UTC, which is 4432 seconds into a day that starts at
// 1792886400.
constexpr uint64_t kTsEpoch = 1792890832;  // 2026-10-25 01:13:52 UTC

// A row to insert and what its record must look like. No two cases may share a class, because the
// test finds a table's record by its class and expects exactly one of each.
struct TableCase {
    const char *table;
    // Integers and texts are compared with the record's pairs afterwards; Blob values are inserted
    // but not compared.
    Cols cols;
    const char *cls;
    const char *detector;
};

// One row of every table rasdaemon 0.6.x to 0.8.x creates.
std::vector<TableCase> every_table() {
    // A std::string rather than the char pointer, so the column holds the text alternative that
    // the comparison later asks for with std::get_if.
    std::string ts = kTs;
    // Some expectations come from a fallback or a derived name: the empty fru_text of
    // non_standard_event gives the detector "unknown", arm_event prints its mpidr in hex, and the
    // cxl_ tables use their own name without the prefix as the last part of the class, so
    // cxl_dram_event becomes ereport.io.cxl.dram_event.
    return {
        {"mc_event", rasfix::mc_event(ts, "Corrected", 1, "DIMM_A1", 0x1234000), "ereport.cpu.edac.ce", "DIMM_A1"},
        {"mce_record", rasfix::mce_record(ts, 0x8c00004000010090ull, 0x1234040, 3, 7), "ereport.cpu.mce.mem-ce",
         "cpu 3 bank 7"},
        {"aer_event",
         {{"timestamp", ts}, {"dev_name", std::string("0000:00:1c.0")}, {"err_type", std::string("Corrected")},
          {"err_msg", std::string("Receiver Error")}},
         "ereport.io.pcie.ce", "0000:00:1c.0"},
        {"extlog_event",
         {{"timestamp", ts}, {"etype", 2LL}, {"error_count", 1LL}, {"severity", 0LL}, {"address", 0x5000LL},
          {"fru_id", Blob{std::string("\x01\x02", 2)}}, {"fru_text", std::string("CPU0 DIMM1")},
          {"cper_data", Blob{""}}},
         "ereport.cpu.extlog.ue", "CPU0 DIMM1"},
        {"non_standard_event",
         {{"timestamp", ts}, {"sec_type", Blob{"abcd"}}, {"fru_id", Blob{"ef"}}, {"fru_text", std::string("")},
          {"severity", std::string("fatal")}, {"error", Blob{""}}},
         "ereport.io.cper.fatal", "unknown"},
        {"arm_event",
         {{"timestamp", ts}, {"error_count", 1LL}, {"affinity", 0LL}, {"mpidr", 0x80000100LL},
          {"running_state", 1LL}, {"psci_state", 0LL}},
         "ereport.cpu.arm.error", "mpidr 0x80000100"},
        {"devlink_event",
         {{"timestamp", ts}, {"bus_name", std::string("pci")}, {"dev_name", std::string("0000:3b:00.0")},
          {"driver_name", std::string("mlx5_core")}, {"reporter_name", std::string("fw_fatal")},
          {"msg", std::string("firmware fatal error")}},
         "ereport.io.devlink.fw_fatal", "pci/0000:3b:00.0"},
        {"disk_errors",
         {{"timestamp", ts}, {"dev", std::string("8:0")}, {"sector", 1234LL}, {"nr_sector", 8LL},
          {"error", std::string("I/O error")}, {"rwbs", std::string("R")}, {"cmd", std::string("")}},
         "ereport.io.disk.error", "8:0"},
        {"memory_failure_event",
         {{"timestamp", ts}, {"pfn", std::string("0x1234")}, {"page_type", std::string("free buddy page")},
          {"action_result", std::string("Recovered")}},
         "ereport.cpu.mem.poison", "pfn 0x1234"},
        {"signal_event",
         {{"timestamp", ts}, {"sig", 7LL}, {"errorno", 0LL}, {"code", 4LL}, {"comm", std::string("memtest")},
          {"pid", 4242LL}, {"grp", 0LL}, {"res", 0LL}},
         "ereport.cpu.signal", "memtest pid 4242"},
        {"reri_event",
         {{"timestamp", ts}, {"err_src_id", 1LL}, {"source_type", 0LL}, {"severity", 2LL}, {"hart_id", 5LL},
          {"cluster_id", 0LL}, {"status", 1LL}, {"addr_info", 0LL}, {"info", 0LL}, {"suppl_info", 0LL},
          {"timestamp_val", 0LL}},
         "ereport.cpu.reri.ce", "hart 5"},
        {"cxl_poison_event",
         {{"timestamp", ts}, {"memdev", std::string("mem0")}, {"host", std::string("0000:0d:00.0")},
          {"serial", 5LL}, {"trace_type", std::string("List")}},
         "ereport.io.cxl.poison_event", "mem0"},
        {"cxl_aer_ue_event", {{"timestamp", ts}, {"memdev", std::string("mem1")}}, "ereport.io.cxl.aer_ue_event", "mem1"},
        {"cxl_aer_ce_event", {{"timestamp", ts}, {"memdev", std::string("mem1")}}, "ereport.io.cxl.aer_ce_event", "mem1"},
        {"cxl_overflow_event", {{"timestamp", ts}, {"memdev", std::string("mem1")}}, "ereport.io.cxl.overflow_event", "mem1"},
        {"cxl_generic_event", {{"timestamp", ts}, {"memdev", std::string("mem1")}}, "ereport.io.cxl.generic_event", "mem1"},
        {"cxl_general_media_event", {{"timestamp", ts}, {"memdev", std::string("mem2")}},
         "ereport.io.cxl.general_media_event", "mem2"},
        {"cxl_dram_event", {{"timestamp", ts}, {"memdev", std::string("mem2")}}, "ereport.io.cxl.dram_event", "mem2"},
        {"cxl_memory_module_event", {{"timestamp", ts}, {"memdev", std::string("mem2")}},
         "ereport.io.cxl.memory_module_event", "mem2"},
    };
}

}  // namespace

// Each schema as the version makes it: one row per table present gives one
// record with the table's class, detector, time, "ena" and every column.
TEST_F(RasDb, EveryTableOfEveryVersionGivesRecordsOfItsClass) {
    // The files of one entry are run one after another on the same database, so the second entry
    // is the first schema with the tables of the fuller one added.
    const std::vector<std::vector<const char *>> versions = {
        {"schema-0.6.8-debian.sql"},
        {"schema-0.6.8-debian.sql", "schema-0.6.8-full.sql"},
        {"schema-0.8.x.sql"},
    };
    for (const auto &files : versions) {
        SCOPED_TRACE(files.back());
        // Without this the tables of the previous round would still be there and would be counted
        // as part of this version. The handle of that round stays open on the removed file until
        // TearDown.
        fs::remove(db_);
        for (const char *f : files) ASSERT_TRUE(rasfix::exec(db_, rasfix::schema_text(f)));
        std::set<std::string> present;
        {
            // The list of tables is asked of SQLite directly, so what is expected does not depend
            // on the log code being tested. The connection is closed again before rows are
            // inserted and the log is opened.
            sqlite3 *db = nullptr;
            sqlite3_open(db_.c_str(), &db);
            sqlite3_stmt *st = nullptr;
            sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table'", -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW) present.insert(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
            sqlite3_close(db);
        }
        std::map<std::string, TableCase> want;
        for (auto &c : every_table()) {
            // A table this version does not have gets no row and no expectation. The reverse, a
            // table without a case, is caught by the size check after the loop.
            if (!present.count(c.table)) continue;
            insert(c.table, c.cols);
            want.emplace(c.table, c);
        }
        ASSERT_EQ(want.size(), present.size());  // every table of the version has a case
        std::vector<Rec> recs;
        ASSERT_EQ(pass(open(), &recs), 0);
        ASSERT_EQ(recs.size(), want.size());
        std::set<uint64_t> enas;
        std::map<std::string, int> per_class;
        for (const Rec &r : recs) {
            EXPECT_EQ(r.sec, kTsEpoch) << r.cls;
            EXPECT_EQ(r.pairs.at("class"), r.cls);
            EXPECT_EQ(r.pairs.at("timestamp"), kTs);
            // The id of the record and its "ena" pair must be one value, so that either can serve
            // to identify the error.
            EXPECT_EQ(std::to_string(r.id), r.pairs.at("ena"));
            enas.insert(r.id);
            ++per_class[r.cls];
        }
        EXPECT_EQ(enas.size(), recs.size());  // ena unique across the tables
        for (auto &[table, c] : want) {
            SCOPED_TRACE(table);
            // operator[] yields 0 for a class that never came, so a missing record fails here as 0
            // instead of throwing. With the equal sizes checked above, one record per class means
            // there are no surplus records either.
            EXPECT_EQ(per_class[c.cls], 1);
            bool found = false;
            for (const Rec &r : recs) {
                if (r.cls != c.cls) continue;
                found = true;
                // at() throws when the pair is absent, which fails the test, so a missing pair
                // cannot pass unnoticed.
                EXPECT_EQ(r.pairs.at("detector"), c.detector);
                // Every column given is a pair of its type.
                for (auto &[name, v] : c.cols) {
                    // Integers are expected in unsigned decimal. The mce_record status
                    // 0x8c00004000010090 has its top bit set and is negative as a long long; the
                    // cast turns it back into the register's value before it becomes text.
                    if (auto *n = std::get_if<long long>(&v)) {
                        EXPECT_EQ(r.pairs.at(name), std::to_string(static_cast<uint64_t>(*n))) << name;
                    } else if (auto *s = std::get_if<std::string>(&v)) {
                        EXPECT_EQ(r.pairs.at(name), *s) << name;
                    }
                }
            }
            EXPECT_TRUE(found);
        }
    }
}

// Checks the class rules without a database: each case builds a table description and one row in
// memory, then asks record_class for the answer.
TEST(RasClasses, ByErrorTypeStatusAndSeverity) {
    struct Case {
        fmdras::Kind kind;
        const char *table;
        // Just the columns the class depends on; the other columns of the real table are left out,
        // so the rules must cope with their absence.
        std::vector<std::pair<std::string, fmdras::Value>> cols;
        const char *cls;
    };
    // A Value carries its type, an integer and a text; these helpers fill the part that belongs to
    // the type and leave the other at 0 or empty.
    auto text = [](const char *s) { return fmdras::Value{fmdras::Value::TEXT, 0, s}; };
    auto num = [](int64_t v) { return fmdras::Value{fmdras::Value::INT, v, ""}; };
    // For mce_record, bit 61 (UC) separates ce from ue: it is 0x20 of the top byte, absent in 0x8c
    // and 0x90, present in 0xbe and 0xb2. The low bits 0x0090 add the "mem-" part. A devlink
    // reporter is lowercased and its other characters become underscores, so "Tx Error!" gives
    // tx_error_. The last case has a cxl_ table that every_table() does not know, and its class
    // still follows from the name.
    const std::vector<Case> cases = {
        {fmdras::K_MC_EVENT, "mc_event", {{"err_type", text("Corrected")}}, "ereport.cpu.edac.ce"},
        {fmdras::K_MC_EVENT, "mc_event", {{"err_type", text("Uncorrected")}}, "ereport.cpu.edac.ue"},
        {fmdras::K_MC_EVENT, "mc_event", {{"err_type", text("Deferred")}}, "ereport.cpu.edac.deferred"},
        {fmdras::K_MC_EVENT, "mc_event", {{"err_type", text("Fatal")}}, "ereport.cpu.edac.fatal"},
        {fmdras::K_MC_EVENT, "mc_event", {{"err_type", text("Info")}}, "ereport.cpu.edac.info"},
        // VAL|EN|ADDRV|MISCV, memory controller read (0x0090, filter bit set too).
        {fmdras::K_MCE_RECORD, "mce_record", {{"status", num(static_cast<int64_t>(0x8c00004000011090ull))}},
         "ereport.cpu.mce.mem-ce"},
        // ... with UC: stored negative, as every register of 2^63 and above.
        {fmdras::K_MCE_RECORD, "mce_record", {{"status", num(static_cast<int64_t>(0xbe00000000800090ull))}},
         "ereport.cpu.mce.mem-ue"},
        // Cache hierarchy (0x0134) and an internal timer error (0x0400).
        {fmdras::K_MCE_RECORD, "mce_record", {{"status", num(static_cast<int64_t>(0x9000004000010134ull))}},
         "ereport.cpu.mce.ce"},
        {fmdras::K_MCE_RECORD, "mce_record", {{"status", num(static_cast<int64_t>(0xb200000000000400ull))}},
         "ereport.cpu.mce.ue"},
        {fmdras::K_AER_EVENT, "aer_event", {{"err_type", text("Uncorrected (Non-Fatal)")}}, "ereport.io.pcie.ue-nonfatal"},
        {fmdras::K_AER_EVENT, "aer_event", {{"err_type", text("Uncorrected (Fatal)")}}, "ereport.io.pcie.ue-fatal"},
        {fmdras::K_EXTLOG_EVENT, "extlog_event", {{"severity", num(2)}}, "ereport.cpu.extlog.ce"},
        {fmdras::K_EXTLOG_EVENT, "extlog_event", {{"severity", num(1)}}, "ereport.cpu.extlog.ue"},
        {fmdras::K_NON_STANDARD_EVENT, "non_standard_event", {{"severity", text("corrected")}}, "ereport.io.cper.ce"},
        {fmdras::K_NON_STANDARD_EVENT, "non_standard_event", {{"severity", text("recoverable")}}, "ereport.io.cper.ue"},
        {fmdras::K_NON_STANDARD_EVENT, "non_standard_event", {{"severity", text("informational")}}, "ereport.io.cper.info"},
        {fmdras::K_DEVLINK_EVENT, "devlink_event", {{"reporter_name", text("Tx Error!")}}, "ereport.io.devlink.tx_error_"},
        {fmdras::K_CXL, "cxl_future_event", {}, "ereport.io.cxl.future_event"},
    };
    for (const Case &c : cases) {
        fmdras::Table t;
        // The name matters as well as the kind: for K_CXL the class is made from it.
        t.name = c.table;
        t.kind = c.kind;
        std::vector<fmdras::Value> row;
        for (auto &[n, v] : c.cols) {
            // Names and values are pushed together, so index i of the row is the value of column
            // i.
            t.columns.push_back(n);
            row.push_back(v);
        }
        // Has to come after the columns are filled in and before record_class, which works on the
        // table prepared here.
        fmdras::map_fields(t);
        EXPECT_EQ(fmdras::record_class(t, row), c.cls) << c.table;
    }
}

TEST(RasTime, LocalTimeWithOffsetAndWithout) {
    int64_t t = 0;
    EXPECT_TRUE(fmdras::parse_time("2026-10-25 02:13:52 +0100", &t));
    EXPECT_EQ(t, 1792890832);
    EXPECT_TRUE(fmdras::parse_time("2026-10-25 02:13:52 +0200", &t));  // before the change: an hour earlier
    EXPECT_EQ(t, 1792890832 - 3600);
    // An offset west of UTC moves the time into the next day: 20:13:52 on the 24th plus five hours
    // is 01:13:52 on the 25th.
    EXPECT_TRUE(fmdras::parse_time("2026-10-24 20:13:52 -0500", &t));
    EXPECT_EQ(t, 1792890832);
    // Zero is a valid time, so success has to be told by the return value and not by the number.
    EXPECT_TRUE(fmdras::parse_time("1970-01-01 00:00:00 +0000", &t));
    EXPECT_EQ(t, 0);
    // The result of a text without offset depends on the zone of the process, so it is pinned to
    // UTC, and tzset makes the C library take up the change. The setting stays in force for tests
    // that run later in this process.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_TRUE(fmdras::parse_time("2026-10-25 01:13:52", &t));  // no offset: this machine's time zone
    EXPECT_EQ(t, 1792890832);
    // Each text breaks the format in one place or more: nothing at all, no time of day, month 13,
    // an offset of two digits, a T for the space, a character after the end, and letters for
    // digits.
    for (const char *bad : {"", "2026-10-25", "2026-13-25 02:13:52 +0100", "2026-10-25 02:13:52 +01",
                            "2026-10-25T02:13:52 +0100", "2026-10-25 02:13:52 +0100x", "yyyy-mm-dd hh:mm:ss +zzzz"})
        EXPECT_FALSE(fmdras::parse_time(bad, &t)) << bad;
}

// Passes continue after the last row visited in each table; rows come in
// the order rasdaemon stored them (ids, not the timestamp text, which goes
// back at a daylight-saving change); unknown tables and columns are no
// obstacle; a NULL column is no pair.
TEST_F(RasDb, LaterPassesSeeOnlyNewRowsInEveryTable) {
    rasfix::create(db_, {"schema-0.6.8-debian.sql"});
    // The foreign table and the added column are there before the log is opened, so both opening
    // and every pass have to get along with them.
    ASSERT_TRUE(rasfix::exec(db_, "CREATE TABLE other_program (x); ALTER TABLE mc_event ADD COLUMN new_col INTEGER"));
    fmd_log_t *lp = open();
    std::vector<Rec> recs;
    // A pass over empty tables succeeds with no records, and leaves the handle at the start of
    // each table.
    ASSERT_EQ(pass(lp, &recs), 0);
    EXPECT_TRUE(recs.empty());

    // In UTC this row is at 00:59:59 and the next at 01:00:01, two seconds later, although
    // "02:59:59" sorts after "02:00:01" as text. Ordering by the timestamp column would swap them.
    insert("mc_event", rasfix::mc_event("2026-10-25 02:59:59 +0200", "Corrected", 3, "DIMM_A1", 0x1000));
    insert("mc_event", rasfix::mc_event("2026-10-25 02:00:01 +0100", "Uncorrected", 1, "DIMM_B2", 0x2000));
    // No err_type is given, so the column is NULL. The record must still get a class, ue-nonfatal,
    // and must have no err_type pair.
    insert("aer_event", {{"timestamp", std::string("2026-10-25 02:00:05 +0100")},
                         {"dev_name", std::string("0000:00:1c.0")}});
    ASSERT_EQ(pass(lp, &recs), 0);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].pairs.at("label"), "DIMM_A1");
    EXPECT_EQ(recs[0].pairs.at("err_count"), "3");
    EXPECT_EQ(recs[0].pairs.at("lower_layer"), "18446744073709551615");  // -1 as rasdaemon stores it
    EXPECT_EQ(recs[0].pairs.count("new_col"), 0u);                       // NULL
    EXPECT_EQ(recs[1].pairs.at("label"), "DIMM_B2");
    EXPECT_EQ(recs[2].cls, "ereport.io.pcie.ue-nonfatal");
    EXPECT_EQ(recs[2].pairs.count("err_type"), 0u);
    EXPECT_LT(recs[0].sec, recs[1].sec);

    ASSERT_EQ(pass(lp, &recs), 0);
    EXPECT_TRUE(recs.empty());
    // This table was empty in all the passes so far, so its first row shows that a position is
    // kept for each table and not one for the whole database.
    insert("mce_record", rasfix::mce_record(kTs, 0x8c00004000010090ull, 0x1000, 0, 8));
    ASSERT_EQ(pass(lp, &recs), 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].cls, "ereport.cpu.mce.mem-ce");
    // SQLite stores this status as a negative integer; the pair must show the unsigned value.
    EXPECT_EQ(recs[0].pairs.at("status"), std::to_string(0x8c00004000010090ull));
}

// A zero-length file (rasdaemon not started yet) is an empty log that gets
// its tables and rows later.
TEST_F(RasDb, ZeroLengthFileIsAnEmptyLogThatFillsLater) {
    // Creates the file with no bytes in it, which SQLite accepts as an empty database.
    std::ofstream(db_).close();
    fmd_log_t *lp = open();
    std::vector<Rec> recs;
    ASSERT_EQ(pass(lp, &recs), 0);
    EXPECT_TRUE(recs.empty());
    // The tables go into the same file under the open handle. That is growth, not a replacement,
    // so the next pass must succeed at once and not report EFMDLOG_REPLACED.
    rasfix::create(db_, {"schema-0.6.8-debian.sql"});
    insert("mc_event", rasfix::mc_event(kTs, "Corrected", 1, "DIMM_A1", 0));
    ASSERT_EQ(pass(lp, &recs), 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].cls, "ereport.cpu.edac.ce");
}

// A database replaced under its name, or emptied (ids start again), is
// reported once and then read from its start.
TEST_F(RasDb, ReplacedOrEmptiedDatabaseIsReadFromItsStart) {
    rasfix::create(db_, {"schema-0.6.8-debian.sql"});
    // Three rows move the handle's position in mc_event to id 3, which the emptied table then
    // falls behind.
    for (int i = 0; i < 3; ++i) insert("mc_event", rasfix::mc_event(kTs, "Corrected", 1, "DIMM_A1", i));
    fmd_log_t *lp = open();
    std::vector<Rec> recs;
    ASSERT_EQ(pass(lp, &recs), 0);
    ASSERT_EQ(recs.size(), 3u);

    ASSERT_TRUE(rasfix::exec(db_, "DELETE FROM mc_event"));
    // With the table empty the new row gets id 1 again, below the 3 already visited. A reader that
    // only asked for larger ids would silently miss it.
    insert("mc_event", rasfix::mc_event(kTs, "Uncorrected", 1, "DIMM_A1", 9));
    // The failing pass also resets the position, so the following pass on the same handle finds
    // the one new row without a reopen.
    EXPECT_EQ(pass(lp, &recs), -1);
    EXPECT_EQ(fmd_log_errno(lp), EFMDLOG_REPLACED);
    ASSERT_EQ(pass(lp, &recs), 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].cls, "ereport.cpu.edac.ue");

    // Built under another name with a different schema, so the tables known to the handle change
    // along with the file.
    const std::string other = dir_ + "/new.db";
    rasfix::create(other, {"schema-0.8.x.sql"});
    {
        rasfix::Writer w(other);
        ASSERT_EQ(w.insert("disk_errors", {{"timestamp", std::string(kTs)}, {"dev", std::string("8:16")}}),
                  SQLITE_DONE);
    }
    // The rename puts a different file under the name while the handle is still open on the old
    // one. The handle has to notice this by the path, since the old file itself has not changed.
    fs::rename(other, db_);
    EXPECT_EQ(pass(lp, &recs), -1);
    EXPECT_EQ(fmd_log_errno(lp), EFMDLOG_REPLACED);
    ASSERT_EQ(pass(lp, &recs), 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].cls, "ereport.io.disk.error");
}

// ------------------------------------------------------------- damage

namespace {

// Damage of each kind, for our own log (table records) and rasdaemon's
// (table mc_event): one check serves both.
struct Damage {
    const char *name;
    std::function<void(const std::string &path, const std::string &table)> apply;
    // The table rewritten with its ids in a plain column: no longer a
    // source (its id is not the rowid), so never read, damaged or not.
    bool plain_ids = true;
};

// Built once on first use and kept for the life of the process, so the reference stays valid.
const std::vector<Damage> &damages() {
    static const std::vector<Damage> d = {
        {"corrupted page",
         [](const std::string &path, const std::string &) {
             // The last page of the table's tree overwritten with garbage.
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(0, std::ios::end);
             std::streamoff size = f.tellp();
             // 4096 bytes is one page at SQLite's default page size. Earlier pages stay intact, so
             // a reader may visit some rows before it meets the garbage.
             f.seekp(size - 4096);
             std::string junk(4096, '\xa5');
             f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         },
         false},
        {"REAL ids",
         [](const std::string &path, const std::string &t) {
             // CREATE TABLE ... AS SELECT copies the values but not the primary key, so id becomes
             // an ordinary column that can hold other types. Adding 0.5 turns 1 into 1.5, which is
             // no integer id.
             ASSERT_TRUE(rasfix::exec(path, "CREATE TABLE d2 AS SELECT * FROM " + t + "; UPDATE d2 SET id = id + 0.5; "
                                            "DROP TABLE " + t + "; ALTER TABLE d2 RENAME TO " + t));
         }},
        {"duplicated id",
         [](const std::string &path, const std::string &t) {
             // The rows are copied twice into a table without a key, so id 1, for instance, is
             // there two times and nothing in SQLite objects.
             ASSERT_TRUE(rasfix::exec(path, "CREATE TABLE d2 AS SELECT * FROM " + t + "; INSERT INTO d2 SELECT * FROM " +
                                            t + "; DROP TABLE " + t + "; ALTER TABLE d2 RENAME TO " + t));
         }},
        {"damaged index",
         [](const std::string &path, const std::string &t) {
             // The index is built in descending order, then its definition is rewritten to say
             // ascending. SQLite trusts the definition, so a search by id through this index goes
             // wrong although each page is well formed. writable_schema is what allows the UPDATE
             // of sqlite_master.
             ASSERT_TRUE(rasfix::exec(path, "CREATE TABLE d2 AS SELECT * FROM " + t + "; DROP TABLE " + t +
                                            "; ALTER TABLE d2 RENAME TO " + t + "; CREATE INDEX " + t + "_id ON " + t +
                                            "(id DESC); PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
                                            "'CREATE INDEX " + t + "_id ON " + t + "(id)' WHERE name = '" + t + "_id'"));
         }},
    };
    return d;
}

// Keeps the ids alone, which is enough to count records and find repeats. The tables here have 300
// ids, or 600 rows with duplicates, so the limit is reached only by a pass going round in circles.
int count_only(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    auto *ids = static_cast<std::vector<uint64_t> *>(arg);
    ids->push_back(rp->fr_id);
    return ids->size() > 100000 ? 1 : 0;  // a pass that never ends would end here
}

// The records of a pass and the texts told to its error callback.
struct Told {
    std::vector<uint64_t> ids;
    std::vector<std::string> notes;
};

int told_rec(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    static_cast<Told *>(arg)->ids.push_back(rp->fr_id);
    return 0;
}

// Turns the code into text while the callback runs, with the handle at hand, because the expected
// message names the table concerned. Returning 0 lets the pass continue with the other tables.
int told_err(fmd_log_t *lp, int err, void *arg) {
    static_cast<Told *>(arg)->notes.push_back(fmd_log_errmsg(lp, err));
    return 0;
}

}  // namespace

TEST_F(RasDb, DamagedLogOfEitherKindIsCorruptAtOnce) {
    for (bool own : {true, false}) {
        for (const Damage &d : damages()) {
            SCOPED_TRACE(std::string(own ? "own log, " : "rasdaemon, ") + d.name);
            // Each of the eight combinations starts from a new file, since the damage of the last
            // one cannot be undone.
            fs::remove(db_);
            std::string table = own ? "records" : "mc_event";
            if (own) {
                // 300 records with 100 bytes of padding come to well over 30000 bytes, so the
                // table spreads over several pages and the last one holds only part of it. The
                // first append creates the file.
                for (int i = 0; i < 300; ++i) {
                    nvlist_t *nvl = nullptr;
                    nvlist_alloc(&nvl, 0, 0);
                    nvlist_add_string(nvl, "class", "ereport.cpu.x");
                    nvlist_add_string(nvl, "pad", std::string(100, 'p').c_str());
                    ASSERT_EQ(fmd_log_append(db_.c_str(), "ereport.cpu.x", 1, 2, nvl), 0);
                    nvlist_free(nvl);
                }
            } else {
                rasfix::create(db_, {"schema-0.6.8-debian.sql"});
                // One connection for all the rows, gone at the end of this block, so the file is
                // complete and closed when the damage is applied.
                rasfix::Writer w(db_);
                for (int i = 0; i < 300; ++i)
                    ASSERT_EQ(w.insert("mc_event", rasfix::mc_event(kTs, "Corrected", 1, std::string(100, 'l'), i)),
                              SQLITE_DONE);
            }
            d.apply(db_, table);
            // Our own log has a single table of records, so losing it means the log is corrupt and
            // goes on to the checks below. In rasdaemon's database one unusable table must not
            // hide the others, so the pass succeeds and the reason goes to the error callback.
            if (d.plain_ids && !own) {
                // rasdaemon's database: mc_event is not read, the other
                // tables are, and the callback is told why.
                fmd_log_t *lp = open();
                ASSERT_NE(lp, nullptr);
                Told t;
                EXPECT_EQ(fmd_log_xiter(lp, 1, 0, nullptr, told_rec, told_err, &t, nullptr), 0)
                    << fmd_log_errmsg(lp, fmd_log_errno(lp));
                // Rows were inserted into mc_event alone, so with that table left out there is
                // nothing to visit.
                EXPECT_TRUE(t.ids.empty());
                EXPECT_EQ(t.notes, std::vector<std::string>{"a table of the error log is not read: mc_event: id is "
                                                            "not its rowid (INTEGER PRIMARY KEY), not read"});
                continue;
            }
            // Started before the open, so the time limit at the end covers opening and both
            // passes.
            auto t0 = std::chrono::steady_clock::now();
            int err = 0;
            fmd_log_t *lp = fmd_log_open(FMD_LOG_VERSION, db_.c_str(), &err);
            std::vector<uint64_t> ids;
            int rc = -1;
            // Damage may be found when opening or during the pass; either is accepted. After a
            // failed open rc is still -1 and err comes from the open, so the checks below serve
            // both cases.
            if (lp != nullptr) {
                rc = fmd_log_xiter(lp, 1, 0, nullptr, count_only, nullptr, &ids, nullptr);
                err = fmd_log_errno(lp);
                // A second pass fails the same way and visits nothing twice.
                std::vector<uint64_t> again;
                EXPECT_EQ(fmd_log_xiter(lp, 1, 0, nullptr, count_only, nullptr, &again, nullptr), -1);
                EXPECT_EQ(fmd_log_errno(lp), err);
                // Records visited before the failure count as seen: a retry may go no further, but
                // must not hand them out again.
                for (uint64_t id : again) EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << id;
                fmd_log_close(lp);
            }
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(err == EFMDLOG_CORRUPT || err == EFMDLOG_NOTLOG) << err;
            // All 300 would mean the damage was passed over; the next check makes sure no record
            // was delivered twice on the way.
            EXPECT_LT(ids.size(), 300u);
            EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), ids.size());
            // Guards against a reader that does fail in the end, but only after a long search or
            // many retries.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        }
    }
}

// Reading rasdaemon's database changes nothing in it: open, passes, a pass
// that skips, close leave the same bytes and no file beside, in every
// schema version.
TEST_F(RasDb, ReadingLeavesTheDatabaseByteIdentical) {
    // Maps each file name in the directory to its full contents, so one comparison finds a changed
    // byte as well as a journal or other file left beside the database.
    auto files = [&] {
        std::map<std::string, std::string> m;
        for (const auto &e : fs::directory_iterator(dir_)) {
            std::ifstream in(e.path(), std::ios::binary);
            m[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return m;
    };
    const std::vector<std::vector<const char *>> versions = {
        {"schema-0.6.8-debian.sql"}, {"schema-0.6.8-debian.sql", "schema-0.6.8-full.sql"}, {"schema-0.8.x.sql"}};
    for (const auto &schema : versions) {
        SCOPED_TRACE(schema.back());
        fs::remove(db_);
        for (const char *f : schema) rasfix::create(db_, {f});
        for (int i = 0; i < 3; ++i) insert("mc_event", rasfix::mc_event(kTs, "Corrected", 1, "DIMM_A1", i));
        // Taken when the writers are finished; the single entry confirms that they left no journal
        // behind, which would otherwise blur the comparison.
        const auto before = files();
        ASSERT_EQ(before.size(), 1u);
        fmd_log_t *lp = open();
        ASSERT_NE(lp, nullptr);
        std::vector<Rec> recs;
        EXPECT_EQ(pass(lp, &recs), 0);
        EXPECT_EQ(recs.size(), 3u);
        EXPECT_EQ(pass(lp, &recs), 0);
        // A skipping pass moves the position without calling back, hence the null callbacks; it
        // too must keep its position out of the database.
        EXPECT_EQ(fmd_log_xiter(lp, FMD_LOG_SKIP, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        // Compared while the handle is open and again after closing, because a file could be
        // created by either and be gone or appear at the other moment.
        EXPECT_EQ(files(), before);
        fmd_log_close(lp);
        // lp was closed just above, so the fixture must forget it. It is the only entry, as this
        // runs in every round.
        open_.clear();
        EXPECT_EQ(files(), before);
        // An append is refused and writes nothing.
        nvlist_t *nvl = nullptr;
        ASSERT_EQ(nvlist_alloc(&nvl, 0, 0), 0);
        EXPECT_EQ(fmd_log_append(db_.c_str(), "ereport.cpu.x", 1, 0, nvl), EFMDLOG_PEER);
        nvlist_free(nvl);
        EXPECT_EQ(files(), before);
    }
}

// A writer that crashed inside its transaction left a hot journal.  No
// reader rolls it back (that is the writer's, and rolling back may delete
// the super-journal a journal names): the log is EFMDLOG_JOURNAL, the
// journal stays.  rasdaemon's next insert rolls it back; then the handle
// that failed reads on from where it was, and a new one reads it all.
TEST_F(RasDb, HotJournalIsLeftForItsWriter) {
    rasfix::create(db_, {"schema-0.6.8-debian.sql"});
    insert("mc_event", rasfix::mc_event(kTs, "Corrected", 1, "DIMM_A1", 0));
    // This handle has visited the first row before the crash, so the end of the test can tell
    // whether its position survived the failed pass.
    fmd_log_t *lp = open();
    std::vector<Rec> recs;
    ASSERT_EQ(pass(lp, &recs), 0);
    ASSERT_EQ(recs.size(), 1u);
    // A real process is needed, because a journal counts as hot only when the locks of its writer
    // are gone, and they go when the process ends.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child opens a connection of its own; an SQLite connection must not be carried across
        // a fork.
        sqlite3 *db = nullptr;
        sqlite3_open(db_.c_str(), &db);
        // 3000 labels of 200 hex characters are about 600 KB, far beyond a cache of two pages.
        // SQLite therefore has to write changed pages into the database before any commit, with
        // the old ones saved in the journal.
        int rc = sqlite3_exec(db,
                              "PRAGMA cache_size = 2; BEGIN; INSERT INTO mc_event (timestamp, label) "
                              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                              "SELECT 'x', hex(randomblob(100)) FROM c",
                              nullptr, nullptr, nullptr);
        // _exit runs no destructors and the connection is not closed, so nothing rolls the
        // transaction back and the journal stays.
        _exit(rc == SQLITE_OK ? 0 : 1);
    }
    int status = 0;
    // Waiting also ensures that the child's locks are released; until then the journal would
    // belong to a live writer.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(fs::exists(db_ + "-journal"));
    // The size is kept because a reader could leave the file in place and still truncate it.
    const std::uintmax_t journal = fs::file_size(db_ + "-journal");

    EXPECT_EQ(pass(lp, &recs), -1);
    EXPECT_EQ(fmd_log_errno(lp), EFMDLOG_JOURNAL);
    int err = 0;
    // Called directly and not through open(), which would record the expected null as a failure.
    EXPECT_EQ(fmd_log_open(FMD_LOG_VERSION, db_.c_str(), &err), nullptr);
    EXPECT_EQ(err, EFMDLOG_JOURNAL);
    ASSERT_TRUE(fs::exists(db_ + "-journal"));
    EXPECT_EQ(fs::file_size(db_ + "-journal"), journal);

    // Opening for writing rolls the 3000 rows back first, then adds this one behind the first row.
    // The journal is gone afterwards.
    insert("mc_event", rasfix::mc_event(kTs, "Uncorrected", 1, "DIMM_A1", 0));
    EXPECT_FALSE(fs::exists(db_ + "-journal"));
    ASSERT_EQ(pass(lp, &recs), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
    // One record and not two: the failed pass did not move the handle back to the start, and none
    // of the rolled-back rows shows up.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].cls, "ereport.cpu.edac.ue");
    ASSERT_EQ(pass(open(), &recs), 0);
    EXPECT_EQ(recs.size(), 2u);
}

// Another process inserts exactly as rasdaemon does (no busy timeout, a
// failed insert dropped) while handles poll far more often than any
// monitor does and fresh handles read the whole log: no insert fails, and
// every row is visited once by every polling handle.
TEST_F(RasDb, ConcurrentRasdaemonWriterLosesNothing) {
    rasfix::create(db_, {"schema-0.6.8-debian.sql"});
    rasfix::WriterProcess writer(db_);
    constexpr int kRows = 600;
    std::atomic<bool> done{false};
    // One vector for each reader. A thread touches just its own and the main thread reads them
    // after the joins, so no lock is needed.
    std::vector<std::vector<Rec>> seen(3);
    std::vector<std::thread> readers;
    for (size_t r = 0; r < seen.size(); ++r) {
        // r is captured by value because the loop goes on changing it while the thread runs.
        readers.emplace_back([&, r] {
            int err = 0;
            // Opened and closed in the thread instead of through the fixture, whose open_ vector
            // has no lock.
            fmd_log_t *lp = fmd_log_open(FMD_LOG_VERSION, db_.c_str(), &err);
            ASSERT_NE(lp, nullptr);
            std::vector<Rec> recs;
            for (;;) {
                // Read before the pass, not after it. Once done is seen as true all inserts have
                // finished, so the pass that follows catches the last rows; checked afterwards,
                // rows inserted between the pass and the check would be lost.
                bool last = done.load();
                recs.clear();
                EXPECT_EQ(fmd_log_xiter(lp, 1, 0, nullptr, collect, nullptr, &recs, nullptr), 0);
                seen[r].insert(seen[r].end(), recs.begin(), recs.end());
                if (last) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            fmd_log_close(lp);
        });
    }
    // Adds load of another kind: opening and reading from the first row over and over. What it
    // reads is not checked, and a null handle is passed over; its effect would show in the
    // writer's failed inserts.
    std::thread snapshots([&] {
        while (!done.load()) {
            int err = 0;
            fmd_log_t *lp = fmd_log_open(FMD_LOG_VERSION, db_.c_str(), &err);
            std::vector<Rec> recs;
            if (lp != nullptr) {
                fmd_log_xiter(lp, 1, 0, nullptr, collect, nullptr, &recs, nullptr);
                fmd_log_close(lp);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    int failed = 0;
    for (int i = 0; i < kRows; ++i) {
        // Two tables take turns, 200 rows for mce_record and 400 for mc_event, so the readers have
        // to keep two positions moving at once.
        const char *table = i % 3 == 0 ? "mce_record" : "mc_event";
        Cols cols = i % 3 == 0 ? rasfix::mce_record(kTs, 0x8c00004000010090ull, i, 0, 7)
                               : rasfix::mc_event(kTs, "Corrected", 1, "DIMM_A" + std::to_string(i), i);
        // A failed insert is counted and not tried again, so a reader that held its lock too long
        // shows up in the count.
        if (writer.insert(table, cols) != SQLITE_DONE) ++failed;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Set after the last insert has returned, which is what the readers' final pass relies on.
    done = true;
    for (auto &t : readers) t.join();
    snapshots.join();
    EXPECT_EQ(failed, 0);
    for (auto &s : seen) {
        // Allows for failed inserts, so a refused row and a row missed by a reader are reported as
        // separate failures.
        EXPECT_EQ(s.size(), static_cast<size_t>(kRows - failed));
        std::set<uint64_t> ids;
        for (const Rec &r : s) ids.insert(r.id);
        // The right number of records and no repeated id together mean that each stored row was
        // visited exactly once.
        EXPECT_EQ(ids.size(), s.size());
    }
}
