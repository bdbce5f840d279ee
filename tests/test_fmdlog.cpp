// The fault manager's log library on its own: opening, continuation across
// iterations, concurrent writers, malformed records and damaged logs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fmd_log.h"

namespace fs = std::filesystem;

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
    int error_result = 0;      // what the error callback returns
};

int on_rec(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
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
    std::ofstream(dir_ + "/empty").close();
    expect_open_fails(dir_ + "/empty", FMD_LOG_VERSION, EFMDLOG_NOTLOG);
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
