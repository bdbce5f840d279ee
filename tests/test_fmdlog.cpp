// The fault manager's log library on its own: opening, continuation across
// iterations, concurrent writers, malformed records and damaged logs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fmd_log.h"
#include "fmd_log_int.h"
#include "ras_fixture.h"

namespace fs = std::filesystem;

// Every C++ allocation of the process goes through these, so that a test
// can make the nth one from a point on fail, in the log library as well.
namespace {
std::atomic<long> g_new_count{0};
std::atomic<long> g_new_fail_at{0};  // 0: none
thread_local bool t_new_exempt = false;

void *counted_alloc(std::size_t n) {
    long at = g_new_fail_at.load(std::memory_order_relaxed);
    if (at != 0 && !t_new_exempt && ++g_new_count == at) return nullptr;
    return std::malloc(n != 0 ? n : 1);
}
void *throwing_alloc(std::size_t n) {
    void *p = counted_alloc(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void *operator new(std::size_t n) { return throwing_alloc(n); }
void *operator new[](std::size_t n) { return throwing_alloc(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return counted_alloc(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return counted_alloc(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

// SQLite's own allocations, failed the same way (installed before the
// engine starts).
namespace {
std::atomic<long> g_sql_count{0};
std::atomic<long> g_sql_fail_at{0};  // 0: none
sqlite3_mem_methods g_sql_orig;

void *sql_malloc(int n) {
    long at = g_sql_fail_at.load(std::memory_order_relaxed);
    if (at != 0 && ++g_sql_count == at) return nullptr;
    return g_sql_orig.xMalloc(n);
}
void *sql_realloc(void *p, int n) {
    long at = g_sql_fail_at.load(std::memory_order_relaxed);
    if (at != 0 && ++g_sql_count == at) return nullptr;
    return g_sql_orig.xRealloc(p, n);
}

const bool g_sql_hooked = [] {
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sql_orig);
    static sqlite3_mem_methods m;
    m = g_sql_orig;
    m.xMalloc = sql_malloc;
    m.xRealloc = sql_realloc;
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &m) == SQLITE_OK;
}();
}  // namespace

namespace {

class FmdLog : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fmdlog-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = dir_ + "/errlog";
    }
    void TearDown() override {
        for (fmd_log_t *lp : open_) fmd_log_close(lp);
        fs::remove_all(dir_);
    }

    // Append a report with a sequence number and an optional padding text.
    void append(const std::string &cls, uint64_t seq, const std::string &pad = "") {
        nvlist_t *nvl = nullptr;
        ASSERT_EQ(nvlist_alloc(&nvl, 0, 0), 0);
        nvlist_add_string(nvl, "class", cls.c_str());
        nvlist_add_uint64(nvl, "seq", seq);
        if (!pad.empty()) nvlist_add_string(nvl, "pad", pad.c_str());
        int rc = fmd_log_append(log_.c_str(), cls.c_str(), 1000 + seq, seq * 7, nvl);
        nvlist_free(nvl);
        ASSERT_EQ(rc, 0) << fmd_log_errmsg(nullptr, rc);
    }

    // Append n records in one transaction (the log must exist).
    void bulk(uint64_t from, uint64_t n, const std::string &pad) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(log_.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO records (class, sec, nsec, nvl) VALUES (?1, ?2, 0, ?3)",
                                     -1, &st, nullptr), SQLITE_OK);
        for (uint64_t i = from; i < from + n; ++i) {
            nvlist_t *nvl = nullptr;
            nvlist_alloc(&nvl, 0, 0);
            nvlist_add_string(nvl, "class", "ereport.cpu.x");
            nvlist_add_uint64(nvl, "seq", i);
            nvlist_add_string(nvl, "pad", pad.c_str());
            char *buf = nullptr;
            size_t len = 0;
            ASSERT_EQ(nvlist_pack(nvl, &buf, &len), 0);
            nvlist_free(nvl);
            sqlite3_bind_text(st, 1, "ereport.cpu.x", -1, SQLITE_STATIC);
            sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(i));
            sqlite3_bind_blob(st, 3, buf, static_cast<int>(len), SQLITE_TRANSIENT);
            std::free(buf);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    fmd_log_t *open(int busy_ms = 2000) {
        int err = -1;
        fmd_log_t *lp = fmd_log_open_timeout(FMD_LOG_VERSION, log_.c_str(), busy_ms, &err);
        EXPECT_NE(lp, nullptr) << fmd_log_errmsg(nullptr, err);
        if (lp != nullptr) {
            EXPECT_EQ(err, 0);
            open_.push_back(lp);
        }
        return lp;
    }

    void close(fmd_log_t *lp) {
        std::erase(open_, lp);
        fmd_log_close(lp);
    }

    // Run SQL on the log through a connection of the test's own.
    void sql(const std::string &stmt) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(log_.c_str(), &db), SQLITE_OK);
        char *msg = nullptr;
        EXPECT_EQ(sqlite3_exec(db, stmt.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
        sqlite3_free(msg);
        sqlite3_close(db);
    }

    // Insert a report with sequence number seq under an explicit id.
    void insert_at(sqlite3_int64 id, uint64_t seq) {
        nvlist_t *nvl = nullptr;
        ASSERT_EQ(nvlist_alloc(&nvl, 0, 0), 0);
        nvlist_add_string(nvl, "class", "ereport.cpu.x");
        nvlist_add_uint64(nvl, "seq", seq);
        char *buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(nvlist_pack(nvl, &buf, &len), 0);
        nvlist_free(nvl);
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(log_.c_str(), &db), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO records (id, class, sec, nsec, nvl) "
                                         "VALUES (?1, 'ereport.cpu.x', 1, 2, ?2)", -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_blob(st, 2, buf, static_cast<int>(len), SQLITE_TRANSIENT);
        std::free(buf);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    // True when a writer gets the log at once: no reader holds it.
    bool writer_gets_lock() {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open(log_.c_str(), &db), SQLITE_OK);
        bool ok = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return ok;
    }

    std::string dir_, log_;
    std::vector<fmd_log_t *> open_;
};

struct Seen {
    bool check = true;         // check each record's list against its class
    std::vector<uint64_t> seqs;
    std::vector<std::string> classes;
    std::vector<uint64_t> secs, nsecs;
    int errors = 0;
    int last_error = 0;
    int stop_at_seq = -1;      // record callback fails on this sequence number
    int throw_at_seq = -1;     // record callback throws on this sequence number
    int error_result = 0;      // what the error callback returns
    std::function<void(uint64_t)> during;  // run in the callback of each record
};

// Allocations of the callback never fail: only those of the library do.
struct NewExempt {
    bool was = t_new_exempt;
    NewExempt() { t_new_exempt = true; }
    ~NewExempt() { t_new_exempt = was; }
};

int on_rec(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    NewExempt exempt;
    auto *s = static_cast<Seen *>(arg);
    uint64_t seq = 0;
    if (!s->check) {
        // Damaged data may still unpack: only count what comes.
        s->seqs.push_back(0);
        return 0;
    }
    EXPECT_EQ(nvlist_lookup_uint64(rp->fr_nvl, "seq", &seq), 0);
    const char *cls = nullptr;
    EXPECT_EQ(nvlist_lookup_string(rp->fr_nvl, "class", &cls), 0);
    if (cls != nullptr) {
        EXPECT_STREQ(cls, rp->fr_class);
    }
    s->seqs.push_back(seq);
    s->classes.push_back(rp->fr_class);
    s->secs.push_back(rp->fr_sec);
    s->nsecs.push_back(rp->fr_nsec);
    if (s->during) s->during(seq);
    if (static_cast<int>(seq) == s->throw_at_seq) throw std::runtime_error("callback failure");
    return static_cast<int>(seq) == s->stop_at_seq ? 1 : 0;
}

int on_err(fmd_log_t *, int err, void *arg) {
    auto *s = static_cast<Seen *>(arg);
    ++s->errors;
    s->last_error = err;
    return s->error_result;
}

int iterate(fmd_log_t *lp, Seen &s, unsigned long *count = nullptr, bool with_err_cb = true) {
    return fmd_log_xiter(lp, 1, 0, nullptr, on_rec, with_err_cb ? on_err : nullptr, &s, count);
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

}  // namespace

TEST_F(FmdLog, OpenFailuresGiveAnErrorAndAText) {
    auto expect_open_fails = [&](const std::string &path, int version, int want) {
        int err = 0;
        EXPECT_EQ(fmd_log_open(version, path.c_str(), &err), nullptr) << path;
        EXPECT_EQ(err, want) << path;
        const char *text = fmd_log_errmsg(nullptr, err);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 0u);
    };
    expect_open_fails(log_, FMD_LOG_VERSION, ENOENT);  // missing
    append("ereport.cpu.a", 0);
    expect_open_fails(log_, 2, EFMDLOG_VERSION);
    expect_open_fails(dir_, FMD_LOG_VERSION, EFMDLOG_NOTLOG);  // a directory

    std::ofstream(dir_ + "/text") << "this is not an error log, just some text\n";
    expect_open_fails(dir_ + "/text", FMD_LOG_VERSION, EFMDLOG_NOTLOG);
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ + "/other.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    expect_open_fails(dir_ + "/other.db", FMD_LOG_VERSION, EFMDLOG_NOTLOG);

    int err = 0;
    EXPECT_EQ(fmd_log_open(FMD_LOG_VERSION, nullptr, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    EXPECT_STREQ(fmd_log_errmsg(nullptr, 0), "no error");
}

TEST_F(FmdLog, LaterIterationsContinueAfterTheLastRecordVisited) {
    for (uint64_t i = 0; i < 3; ++i) append("ereport.cpu.corvane-A.ce", i);
    fmd_log_t *lp = open();
    ASSERT_NE(lp, nullptr);

    Seen s;
    unsigned long count = 99;
    ASSERT_EQ(iterate(lp, s, &count), 0);
    EXPECT_EQ(s.seqs, range(0, 3));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(s.secs, (std::vector<uint64_t>{1000, 1001, 1002}));
    EXPECT_EQ(s.nsecs, (std::vector<uint64_t>{0, 7, 14}));

    Seen none;
    ASSERT_EQ(iterate(lp, none, &count), 0);
    EXPECT_TRUE(none.seqs.empty());
    EXPECT_EQ(count, 0u);

    // More than one batch of new records, in order, each once.
    bulk(3, 600, "");
    Seen more;
    ASSERT_EQ(iterate(lp, more, &count), 0);
    EXPECT_EQ(more.seqs, range(3, 603));
    EXPECT_EQ(count, 600u);
    EXPECT_EQ(fmd_log_errno(lp), 0);

    // Another handle starts before the first record.
    fmd_log_t *lp2 = open();
    Seen all;
    ASSERT_EQ(iterate(lp2, all), 0);
    EXPECT_EQ(all.seqs, range(0, 603));
}

TEST_F(FmdLog, RecordCallbackEndsThePass) {
    for (uint64_t i = 0; i < 5; ++i) append("ereport.cpu.x", i);
    fmd_log_t *lp = open();
    Seen s;
    s.stop_at_seq = 2;
    unsigned long count = 0;
    EXPECT_EQ(iterate(lp, s, &count), -1);
    EXPECT_EQ(s.seqs, range(0, 3));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(fmd_log_errno(lp), EFMDLOG_CALLBACK);
    EXPECT_NE(std::string(fmd_log_errmsg(lp, fmd_log_errno(lp))).find("record callback"),
              std::string::npos);
    // The record that ended the pass counts as visited.
    Seen rest;
    EXPECT_EQ(iterate(lp, rest), 0);
    EXPECT_EQ(rest.seqs, range(3, 5));
    EXPECT_EQ(fmd_log_errno(lp), 0);

    EXPECT_EQ(fmd_log_xiter(lp, 1, 1, nullptr, on_rec, nullptr, &rest, nullptr), -1);
    EXPECT_EQ(fmd_log_errno(lp), EINVAL);
    EXPECT_EQ(fmd_log_xiter(lp, 1, 0, nullptr, nullptr, nullptr, &rest, nullptr), -1);
    EXPECT_EQ(fmd_log_xiter(nullptr, 1, 0, nullptr, on_rec, nullptr, &rest, nullptr), -1);
}

TEST_F(FmdLog, MalformedRecordsAreSkippedAndReported) {
    append("ereport.cpu.x", 0);
    // Records the writer would never make: a packed list cut short, garbage,
    // an empty list blob, columns of the wrong type, a class with a NUL.
    append("ereport.cpu.x", 1);
    sql("UPDATE records SET nvl = substr(nvl, 1, length(nvl) - 3) WHERE id = 2");
    sql("INSERT INTO records (class, sec, nsec, nvl) VALUES ('ereport.cpu.x', 1, 2, x'00112233')");
    sql("INSERT INTO records (class, sec, nsec, nvl) VALUES ('ereport.cpu.x', 1, 2, x'')");
    sql("INSERT INTO records (class, sec, nsec, nvl) VALUES ('ereport.cpu.x', 'soon', 2, x'00')");
    sql("INSERT INTO records (class, sec, nsec, nvl) VALUES (42, 1, 2, x'00')");
    sql("INSERT INTO records (class, sec, nsec, nvl) VALUES (CAST(x'610062' AS TEXT), 1, 2, x'00')");
    append("ereport.cpu.x", 2);
    const int malformed = 6;

    fmd_log_t *lp = open();
    Seen s;
    ASSERT_EQ(iterate(lp, s), 0);
    const std::vector<uint64_t> valid{0, 2};
    EXPECT_EQ(s.seqs, valid);
    EXPECT_EQ(s.errors, malformed);
    EXPECT_EQ(s.last_error, EFMDLOG_RECORD);

    // Without an error callback they are skipped silently.
    fmd_log_t *lp2 = open();
    Seen quiet;
    ASSERT_EQ(iterate(lp2, quiet, nullptr, false), 0);
    EXPECT_EQ(quiet.seqs, valid);

    // An error callback that refuses ends the pass; the next pass goes on
    // after the malformed record.
    fmd_log_t *lp3 = open();
    Seen strict;
    strict.error_result = 1;
    EXPECT_EQ(iterate(lp3, strict), -1);
    EXPECT_EQ(fmd_log_errno(lp3), EFMDLOG_RECORD);
    EXPECT_EQ(strict.seqs, range(0, 1));
    strict.error_result = 0;
    EXPECT_EQ(iterate(lp3, strict), 0);
    EXPECT_EQ(strict.seqs, valid);
}

TEST_F(FmdLog, WriterAppendsWhileReaderIterates) {
    append("ereport.cpu.x", 0);
    fmd_log_t *lp = open();
    constexpr uint64_t kTotal = 300;
    std::atomic<bool> writer_ok{true};
    std::thread writer([&] {
        for (uint64_t i = 1; i < kTotal; ++i) {
            nvlist_t *nvl = nullptr;
            nvlist_alloc(&nvl, 0, 0);
            nvlist_add_string(nvl, "class", "ereport.cpu.x");
            nvlist_add_uint64(nvl, "seq", i);
            if (fmd_log_append(log_.c_str(), "ereport.cpu.x", i, 0, nvl) != 0) writer_ok = false;
            nvlist_free(nvl);
        }
    });
    Seen s;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int passes = 0;
    while (s.seqs.size() < kTotal && std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(iterate(lp, s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
        ++passes;
    }
    writer.join();
    EXPECT_TRUE(writer_ok.load());
    ASSERT_EQ(iterate(lp, s), 0);
    // Every record once, in log order, however the passes fell.
    EXPECT_EQ(s.seqs, range(0, kTotal));
    EXPECT_GT(passes, 0);
}

TEST_F(FmdLog, LockedLogFailsAndRecovers) {
    append("ereport.cpu.x", 0);
    fmd_log_t *lp = open(0);
    Seen s;
    ASSERT_EQ(iterate(lp, s), 0);
    append("ereport.cpu.x", 1);

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(log_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    EXPECT_EQ(iterate(lp, s), -1);
    EXPECT_EQ(fmd_log_errno(lp), EFMDLOG_BUSY);
    EXPECT_NE(std::string(fmd_log_errmsg(lp, EFMDLOG_BUSY)).find("locked"), std::string::npos);
    int err = 0;
    EXPECT_EQ(fmd_log_open_timeout(FMD_LOG_VERSION, log_.c_str(), 0, &err), nullptr);
    EXPECT_EQ(err, EFMDLOG_BUSY);

    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // Nothing was lost: the record is visited once the lock is gone.
    EXPECT_EQ(iterate(lp, s), 0);
    EXPECT_EQ(s.seqs, range(0, 2));
}

TEST_F(FmdLog, TruncatedOrCorruptedLogIsReported) {
    const std::string pad(300, 'p');
    append("ereport.cpu.x", 0, pad);
    bulk(1, 999, pad);
    const std::uintmax_t size = fs::file_size(log_);
    const std::string good = dir_ + "/good";
    fs::copy_file(log_, good);

    // Opens and iterates; true when either reported a failure (with a text).
    auto fails = [&](Seen &s) {
        int err = 0;
        fmd_log_t *lp = fmd_log_open_timeout(FMD_LOG_VERSION, log_.c_str(), 0, &err);
        if (lp == nullptr) {
            EXPECT_NE(err, 0);
            EXPECT_GT(std::strlen(fmd_log_errmsg(nullptr, err)), 0u);
            return true;
        }
        int rc = iterate(lp, s);
        if (rc != 0) {
            EXPECT_NE(fmd_log_errno(lp), 0);
            EXPECT_GT(std::strlen(fmd_log_errmsg(lp, fmd_log_errno(lp))), 0u);
        }
        fmd_log_close(lp);
        return rc != 0;
    };

    for (auto cut : {size / 2, size / 10, size - 1000, std::uintmax_t{100}}) {
        fs::copy_file(good, log_, fs::copy_options::overwrite_existing);
        fs::resize_file(log_, cut);
        Seen s;
        EXPECT_TRUE(fails(s)) << "cut to " << cut;
        EXPECT_LT(s.seqs.size(), 1000u);
    }

    // A damaged header: the file is no longer a log.
    fs::copy_file(good, log_, fs::copy_options::overwrite_existing);
    {
        std::fstream f(log_, std::ios::in | std::ios::out | std::ios::binary);
        f.write("garbage garbage garbage garbage!", 32);
    }
    Seen hs;
    EXPECT_TRUE(fails(hs));

    // Random damage inside: reported or not, never a crash.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        fs::copy_file(good, log_, fs::copy_options::overwrite_existing);
        {
            std::fstream f(log_, std::ios::in | std::ios::out | std::ios::binary);
            for (int k = 0; k < 64; ++k) {
                f.seekp(static_cast<std::streamoff>(100 + rng() % (size - 100)));
                char c = static_cast<char>(rng());
                f.write(&c, 1);
            }
        }
        Seen s;
        s.check = false;
        fails(s);
        EXPECT_LE(s.seqs.size(), 1000u);
    }
}

TEST_F(FmdLog, HeaderDamagedUnderAnOpenHandle) {
    append("ereport.cpu.x", 0);
    fmd_log_t *lp = open(0);
    Seen s;
    ASSERT_EQ(iterate(lp, s), 0);
    {
        std::fstream f(log_, std::ios::in | std::ios::out | std::ios::binary);
        f.write("garbage garbage garbage garbage!", 32);
    }
    EXPECT_EQ(iterate(lp, s), -1);
    EXPECT_NE(fmd_log_errno(lp), 0);
    EXPECT_GT(std::strlen(fmd_log_errmsg(lp, fmd_log_errno(lp))), 0u);
}

TEST_F(FmdLog, WriteAheadLogWithPagesNotYetCopiedBack) {
    const std::string pad(300, 'p');
    append("ereport.cpu.x", 0, pad);
    // A writer in write-ahead mode that keeps its pages in the write-ahead
    // file: the main file stays shorter than the pages the log counts.
    sqlite3 *w = nullptr;
    ASSERT_EQ(sqlite3_open(log_.c_str(), &w), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(w, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", nullptr,
                           nullptr, nullptr), SQLITE_OK);
    bulk(1, 499, pad);
    fmd_log_t *lp = open();
    ASSERT_NE(lp, nullptr);
    Seen s;
    ASSERT_EQ(iterate(lp, s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
    EXPECT_EQ(s.seqs, range(0, 500));
    bulk(500, 100, pad);
    ASSERT_EQ(iterate(lp, s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
    EXPECT_EQ(s.seqs, range(0, 600));
    sqlite3_close(w);
}

TEST_F(FmdLog, SizeCheckLooksAtTheOpenFile) {
    const std::string pad(300, 'p');
    append("ereport.cpu.x", 0, pad);
    bulk(1, 299, pad);

    // Opened by a relative path, then the process changes directory.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    int err = -1;
    fmd_log_t *rel = fmd_log_open_timeout(FMD_LOG_VERSION, "errlog", 0, &err);
    fs::current_path("/");
    ASSERT_NE(rel, nullptr) << fmd_log_errmsg(nullptr, err);
    open_.push_back(rel);
    Seen rs;
    EXPECT_EQ(iterate(rel, rs), 0) << fmd_log_errmsg(rel, fmd_log_errno(rel));
    EXPECT_EQ(rs.seqs, range(0, 300));

    // The log is replaced under its name by a smaller one: the handle says
    // so once, then reads the new log from its start.
    fmd_log_t *lp = open(0);
    Seen s;
    EXPECT_EQ(iterate(lp, s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
    EXPECT_EQ(s.seqs, range(0, 300));
    const std::string small = dir_ + "/small";
    const std::string big = log_;
    log_ = small;
    append("ereport.cpu.y", 7);
    log_ = big;
    fs::rename(small, log_);
    for (fmd_log_t *h : {lp, rel}) {
        Seen r;
        EXPECT_EQ(iterate(h, r), -1);
        EXPECT_EQ(fmd_log_errno(h), EFMDLOG_REPLACED);
        EXPECT_TRUE(r.seqs.empty());
        EXPECT_EQ(iterate(h, r), 0) << fmd_log_errmsg(h, fmd_log_errno(h));
        EXPECT_EQ(r.seqs, std::vector<uint64_t>{7});
        EXPECT_EQ(iterate(h, r), 0);
        EXPECT_EQ(r.seqs, std::vector<uint64_t>{7});
    }
    fs::current_path(cwd);
}

TEST_F(FmdLog, EveryIdIsVisitedAndAFailedUnpackIsTriedAgain) {
    append("ereport.cpu.x", 100);  // makes the log; id 1
    sql("DELETE FROM records");
    const std::vector<sqlite3_int64> ids{INT64_MIN, -5, 0, 7, INT64_MAX};
    for (size_t i = 0; i < ids.size(); ++i) insert_at(ids[i], i);

    fmd_log_t *all = open();
    Seen s;
    ASSERT_EQ(iterate(all, s), 0);
    EXPECT_EQ(s.seqs, range(0, 5));

    // The nth record cannot be unpacked for want of memory: the pass ends
    // there and the next one starts with that record.
    for (long n = 1; n <= 5; ++n) {
        fmd_log_t *lp = open();
        Seen t;
        nvpair_test_fail_alloc_at(n);  // one allocation per record's list
        EXPECT_EQ(iterate(lp, t), -1) << n;
        nvpair_test_fail_alloc_at(0);
        EXPECT_EQ(fmd_log_errno(lp), ENOMEM) << n;
        EXPECT_EQ(t.seqs, range(0, static_cast<uint64_t>(n - 1))) << n;
        EXPECT_EQ(iterate(lp, t), 0) << n;
        EXPECT_EQ(t.seqs, range(0, 5)) << n;
        close(lp);
    }
}

// The engine's sleeps in its busy timeout, counted instead of slept: a
// writer can let go once the reader has waited, by the engine's own count,
// as long as the test needs, with no real delay.
std::mutex g_sleep_lock;
std::condition_variable g_sleep_cond;
long long g_slept_us = 0;

int counted_sleep(sqlite3_vfs *, int us) {
    {
        std::lock_guard<std::mutex> g(g_sleep_lock);
        g_slept_us += us;
    }
    g_sleep_cond.notify_all();
    std::this_thread::yield();
    return us;
}

TEST_F(FmdLog, WriterHoldingTheLockLongerThanTheBusyTimeoutIsWaitedFor) {
    static sqlite3_vfs vfs = *sqlite3_vfs_find(nullptr);
    vfs.zName = "counted-sleep";
    vfs.xSleep = counted_sleep;
    ASSERT_EQ(sqlite3_vfs_register(&vfs, 1), SQLITE_OK);

    append("ereport.cpu.x", 0);
    fmd_log_t *lp = open(100);  // waits up to 15 x 100 ms in a pass
    Seen s;
    ASSERT_EQ(iterate(lp, s), 0);
    append("ereport.cpu.x", 1);

    std::atomic<bool> locked{false};
    bool waited = false;
    std::thread holder([&] {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(log_.c_str(), &db), SQLITE_OK);
        // In the middle of a write: locked, its journal live.
        EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO records (class, sec, nsec, nvl) "
                                   "VALUES ('ereport.cpu.x', 1, 2, x'00')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        locked = true;
        {
            // Held until the reader has waited 3.5 busy timeouts.
            std::unique_lock<std::mutex> g(g_sleep_lock);
            waited = g_sleep_cond.wait_for(g, std::chrono::seconds(30),
                                           [] { return g_slept_us >= 350 * 1000; });
        }
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    });
    while (!locked) std::this_thread::yield();
    EXPECT_EQ(iterate(lp, s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
    holder.join();
    EXPECT_TRUE(waited) << "the reader never waited for the lock";
    EXPECT_EQ(s.seqs, range(0, 2));

    // A lock that outlasts the bound still fails the pass.
    fmd_log_t *quick = open(5);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(log_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO records (class, sec, nsec, nvl) "
                               "VALUES ('ereport.cpu.x', 1, 2, x'00')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    Seen q;
    EXPECT_EQ(iterate(quick, q), -1);
    EXPECT_EQ(fmd_log_errno(quick), EFMDLOG_BUSY);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

TEST_F(FmdLog, ThrowingCallbackEndsThePassAsACallbackFailure) {
    for (uint64_t i = 0; i < 4; ++i) append("ereport.cpu.x", i);
    fmd_log_t *lp = open();
    Seen s;
    s.throw_at_seq = 1;
    unsigned long count = 0;
    EXPECT_EQ(iterate(lp, s, &count), -1);
    EXPECT_EQ(fmd_log_errno(lp), EFMDLOG_CALLBACK);
    EXPECT_NE(std::string(fmd_log_errmsg(lp, EFMDLOG_CALLBACK)).find("threw"), std::string::npos);
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(writer_gets_lock());
    // The record handed to the callback counts as visited.
    s.throw_at_seq = -1;
    EXPECT_EQ(iterate(lp, s), 0);
    EXPECT_EQ(s.seqs, range(0, 4));
}

TEST_F(FmdLog, FailedAllocationsInAPassLoseNothingAndReleaseTheLog) {
    append("ereport.cpu.x", 0);
    bulk(1, 599, "pad");
    fmd_log_t *lp = open(0);
    Seen s;
    int failures = 0;
    // Fail the 1st, 2nd, ... allocation of successive passes on one handle
    // until a pass gets through: every record is visited once, in order,
    // and no failed pass keeps the log from a writer.
    for (long n = 1;; ++n) {
        ASSERT_LT(n, 100000);
        g_new_count = 0;
        g_new_fail_at = n;
        int rc = iterate(lp, s);
        g_new_fail_at = 0;
        if (rc == 0) break;
        ++failures;
        ASSERT_EQ(fmd_log_errno(lp), ENOMEM) << n;
        ASSERT_TRUE(writer_gets_lock()) << n;
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(s.seqs, range(0, 600));
}

TEST_F(FmdLog, BatchIsBoundedByBytes) {
    // Rows of 6 MiB: a batch holds two (12 MiB), the third would pass the
    // bound.  What the reader has not fetched yet, a writer still changes.
    const std::string pad(6u << 20, 'p');
    append("ereport.cpu.x", 0, pad);
    bulk(1, 3, pad);
    fmd_log_t *lp = open();
    Seen s;
    s.during = [&](uint64_t seq) {
        if (seq == 0) sql("DELETE FROM records WHERE id IN (2, 3)");
    };
    ASSERT_EQ(iterate(lp, s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
    EXPECT_EQ(s.seqs, (std::vector<uint64_t>{0, 1, 3}));

    // One row above the bound still makes a batch of its own.
    const std::string huge(17u << 20, 'h');
    append("ereport.cpu.x", 4, huge);
    append("ereport.cpu.x", 5);
    ASSERT_EQ(iterate(lp, s), 0) << fmd_log_errmsg(lp, fmd_log_errno(lp));
    EXPECT_EQ(s.seqs, (std::vector<uint64_t>{0, 1, 3, 4, 5}));
}

TEST(FmdLogBind, OversizedClassOrListIsRefusedUnbound) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE records (id INTEGER PRIMARY KEY, class TEXT, sec INTEGER, "
                               "nsec INTEGER, nvl BLOB)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO records (class, sec, nsec, nvl) VALUES (?1, ?2, ?3, ?4)",
                                 -1, &st, nullptr), SQLITE_OK);
    const std::string blob(200, 'b');
    const std::string cls100(100, 'c'), cls101(101, 'c');
    struct Case {
        const char *what;
        int limit;  // the connection's length limit, -1: as it is
        const char *cls;
        size_t len;
        int want;
    } cases[] = {
        {"within the limit", 100, cls100.c_str(), 100, SQLITE_OK},
        {"list above the limit", 100, "x", 101, SQLITE_TOOBIG},
        {"class above the limit", 100, cls101.c_str(), 1, SQLITE_TOOBIG},
        // Lengths no int holds: refused before anything is read of them.
        {"list of 2 GiB", -1, "x", size_t{INT_MAX} + 1, SQLITE_TOOBIG},
        {"list of 4 GiB + 5", -1, "x", size_t{UINT32_MAX} + 6, SQLITE_TOOBIG},
    };
    const int default_limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
    for (auto &c : cases) {
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, c.limit < 0 ? default_limit : c.limit);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        EXPECT_EQ(fmd_log_bind_record(st, c.cls, 5, 6, blob.data(), c.len), c.want) << c.what;
        if (c.want == SQLITE_OK) {
            sqlite3_limit(db, SQLITE_LIMIT_LENGTH, default_limit);  // the row is longer
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << c.what;
        }
    }
    sqlite3_finalize(st);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, default_limit);
    sqlite3_stmt *q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT class, sec, nsec, length(nvl) FROM records", -1, &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sqlite3_column_text(q, 0))), cls100);
    EXPECT_EQ(sqlite3_column_int64(q, 1), 5);
    EXPECT_EQ(sqlite3_column_int64(q, 2), 6);
    EXPECT_EQ(sqlite3_column_int64(q, 3), 100);
    EXPECT_EQ(sqlite3_step(q), SQLITE_DONE);
    sqlite3_finalize(q);
    sqlite3_close(db);
}

namespace {

int visit_id(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    NewExempt exempt;
    static_cast<std::vector<uint64_t> *>(arg)->push_back(rp->fr_id);
    return 0;
}

}  // namespace

// Every entry point, with the nth C++ allocation or the nth allocation of
// SQLite failing, for n = 1, 2, ... until the call gets through: the call
// returns its documented failure (NULL with ENOMEM or an error number, -1
// with the handle's error), nothing aborts, and the records a failed pass
// did not hand out are handed out once by the next pass.
TEST_F(FmdLog, EveryEntryPointSurvivesEveryFailedAllocation) {
    ASSERT_TRUE(g_sql_hooked);
    const std::string ras = dir_ + "/ras.db";
    rasfix::create(ras, {"schema-0.8.x.sql"});
    {
        rasfix::Writer w(ras);
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(w.insert(i % 2 ? "mc_event" : "mce_record",
                               i % 2 ? rasfix::mc_event("2026-10-25 02:13:52 +0100", "Corrected", 1, "DIMM", i)
                                     : rasfix::mce_record("2026-10-25 02:13:52 +0100", 0x8c00004000010090ull, i, 0, 7)),
                      SQLITE_DONE);
        }
    }
    append("ereport.cpu.x", 0);
    bulk(1, 39, "pad");
    for (bool sql : {false, true}) {
        auto fail_at = [&](long n) {
            g_new_count = 0;
            g_sql_count = 0;
            (sql ? g_sql_fail_at : g_new_fail_at) = n;
        };
        auto no_fail = [&] {
            g_new_fail_at = 0;
            g_sql_fail_at = 0;
        };
        for (const std::string &path : {log_, ras}) {
            SCOPED_TRACE(std::string(sql ? "SQLite, " : "C++, ") + path);
            // Opening.
            for (long n = 1;; ++n) {
                ASSERT_LT(n, 100000);
                fail_at(n);
                int err = -1;
                fmd_log_t *lp = fmd_log_open(FMD_LOG_VERSION, path.c_str(), &err);
                const char *text = fmd_log_errmsg(nullptr, err);
                no_fail();
                ASSERT_NE(text, nullptr);
                if (lp != nullptr) {
                    EXPECT_EQ(err, 0);
                    fmd_log_close(lp);
                    break;
                }
                EXPECT_NE(err, 0) << n;
            }
            // Passes, the skip, and the text of their errors.
            size_t all = 0;
            {
                int err = 0;
                fmd_log_t *lp = fmd_log_open(FMD_LOG_VERSION, path.c_str(), &err);
                ASSERT_NE(lp, nullptr);
                std::vector<uint64_t> ids;
                ASSERT_EQ(fmd_log_xiter(lp, 1, 0, nullptr, visit_id, nullptr, &ids, nullptr), 0);
                fmd_log_close(lp);
                all = ids.size();
                ASSERT_GE(all, 40u);
            }
            for (unsigned flags : {1u, FMD_LOG_SKIP}) {
                int err = 0;
                fmd_log_t *lp = fmd_log_open_timeout(FMD_LOG_VERSION, path.c_str(), 0, &err);
                ASSERT_NE(lp, nullptr);
                std::vector<uint64_t> ids;
                for (long n = 1;; ++n) {
                    ASSERT_LT(n, 100000);
                    fail_at(n);
                    int rc = fmd_log_xiter(lp, flags, 0, nullptr, visit_id, nullptr, &ids, nullptr);
                    const char *text = fmd_log_errmsg(lp, fmd_log_errno(lp));
                    no_fail();
                    ASSERT_NE(text, nullptr);
                    if (rc == 0) break;
                    EXPECT_NE(fmd_log_errno(lp), 0) << n;
                }
                std::vector<uint64_t> rest;
                ASSERT_EQ(fmd_log_xiter(lp, 1, 0, nullptr, visit_id, nullptr, &rest, nullptr), 0);
                ids.insert(ids.end(), rest.begin(), rest.end());
                EXPECT_EQ(ids.size(), flags == FMD_LOG_SKIP ? 0u : all);
                EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), ids.size());
                fmd_log_close(lp);
            }
        }
        // Appending.
        for (long n = 1;; ++n) {
            ASSERT_LT(n, 100000);
            nvlist_t *nvl = nullptr;
            ASSERT_EQ(nvlist_alloc(&nvl, 0, 0), 0);
            nvlist_add_string(nvl, "class", "ereport.cpu.y");
            fail_at(n);
            int rc = fmd_log_append(log_.c_str(), "ereport.cpu.y", 1, 2, nvl);
            no_fail();
            nvlist_free(nvl);
            if (rc == 0) break;
        }
    }
}
