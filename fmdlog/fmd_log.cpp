// The fault manager's error log: an SQLite database with one table of
// records in log order.
//
//   CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT,
//                         class TEXT NOT NULL, sec INTEGER NOT NULL,
//                         nsec INTEGER NOT NULL, nvl BLOB NOT NULL)
//
// nvl holds the event's name-value list as nvlist_pack makes it.  Ids only
// grow (AUTOINCREMENT), so "the records after id N" is exactly what was
// appended after record N was visited.
//
// A reader fetches the records in batches (bounded in rows and in bytes)
// and releases its read lock before it calls back, so a slow callback never
// holds a writer off.
#include "fmd_log.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "fmd_log_int.h"

struct fmd_log {
    std::string path;
    sqlite3 *db = nullptr;
    sqlite3_stmt *sel_first = nullptr;  // the first batch of the log
    sqlite3_stmt *sel_after = nullptr;  // the batch after last_id
    // Ids may be any 64-bit value: until a record is visited there is no
    // last id, and the walk starts before every possible one.
    bool visited = false;
    sqlite3_int64 last_id = 0;  // id of the last record visited
    int busy_ms = 0;
    int err = 0;
    std::string detail;  // what went wrong, for fmd_log_errmsg
    std::string msg;     // the text fmd_log_errmsg returned last
};

namespace {

constexpr int kDefaultBusyMs = 2000;
constexpr int kWriterBusyMs = 5000;
// A log that stays locked is tried again until this many times the busy
// timeout has passed (30 s with the default) before an operation fails.
constexpr int kBusyRounds = 15;
constexpr int kBatch = 256;
// The bytes of class names and lists a batch holds (one row at least, of
// whatever size).
constexpr size_t kBatchBytes = 16u << 20;

constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS records ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, class TEXT NOT NULL, "
    "sec INTEGER NOT NULL, nsec INTEGER NOT NULL, nvl BLOB NOT NULL)";
constexpr const char *kSelectFirst =
    "SELECT id, class, sec, nsec, nvl FROM records ORDER BY id LIMIT ?2";
constexpr const char *kSelectAfter =
    "SELECT id, class, sec, nsec, nvl FROM records WHERE id > ?1 "
    "ORDER BY id LIMIT ?2";
constexpr const char *kInsert =
    "INSERT INTO records (class, sec, nsec, nvl) VALUES (?1, ?2, ?3, ?4)";

// The failure of an open, for fmd_log_errmsg(NULL, err) on the same thread.
thread_local int t_open_err = 0;
thread_local std::string t_open_detail;
thread_local std::string t_msg;

int map_sqlite(int rc) {
    switch (rc & 0xff) {
    case SQLITE_NOTADB: return EFMDLOG_NOTLOG;
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT: return EFMDLOG_CORRUPT;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return EFMDLOG_BUSY;
    case SQLITE_NOMEM: return ENOMEM;
    case SQLITE_TOOBIG: return EFBIG;
    case SQLITE_PERM:
    case SQLITE_AUTH: return EACCES;
    case SQLITE_ERROR: return EFMDLOG_NOTLOG;  // no such table or column
    default: return EFMDLOG_IO;
    }
}

const char *base_text(int err, char *buf, size_t size) {
    switch (err) {
    case 0: return "no error";
    case EFMDLOG_VERSION: return "unsupported error log interface version";
    case EFMDLOG_NOTLOG: return "file is not an error log";
    case EFMDLOG_CORRUPT: return "error log is truncated or corrupted";
    case EFMDLOG_BUSY: return "error log is locked by a writer";
    case EFMDLOG_IO: return "error log could not be read";
    case EFMDLOG_RECORD: return "malformed record in error log";
    case EFMDLOG_CALLBACK: return "iteration ended by a record callback";
    case EFMDLOG_WRITE: return "record could not be appended to error log";
    default: return strerror_r(err, buf, size);
    }
}

void set_error(fmd_log_t *lp, int err, std::string detail) {
    lp->err = err;
    lp->detail = std::move(detail);
}

std::string sqlite_detail(sqlite3 *db, int rc) {
    const char *m = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return m != nullptr ? m : "";
}

fmd_log_t *fail_open(fmd_log_t *lp, int err, std::string detail, int *errp) {
    if (lp != nullptr) {
        sqlite3_finalize(lp->sel_first);
        sqlite3_finalize(lp->sel_after);
        sqlite3_close(lp->db);
        delete lp;
    }
    t_open_err = err;
    t_open_detail = std::move(detail);
    if (errp != nullptr) *errp = err;
    return nullptr;
}

struct Row {
    sqlite3_int64 id = 0;
    bool malformed = false;
    std::string cls;
    uint64_t sec = 0;
    uint64_t nsec = 0;
    std::string blob;
};

// Resets a statement on every way out of a scope, which ends the read
// transaction a step began.
struct ResetGuard {
    sqlite3_stmt *st;
    ~ResetGuard() { sqlite3_reset(st); }
};

struct NvlDeleter {
    void operator()(nvlist_t *l) const { nvlist_free(l); }
};
using NvlPtr = std::unique_ptr<nvlist_t, NvlDeleter>;

// The types of the current row's columns, and the bytes it would take in
// a batch.  Read before any value: a value read may convert the column.
struct RowShape {
    bool malformed;
    size_t bytes;
};

RowShape shape_of(sqlite3_stmt *st) {
    bool ok = sqlite3_column_type(st, 1) == SQLITE_TEXT &&
              sqlite3_column_type(st, 2) == SQLITE_INTEGER &&
              sqlite3_column_type(st, 3) == SQLITE_INTEGER &&
              sqlite3_column_type(st, 4) == SQLITE_BLOB;
    if (!ok) return {true, 0};
    return {false, static_cast<size_t>(sqlite3_column_bytes(st, 1)) +
                       static_cast<size_t>(sqlite3_column_bytes(st, 4))};
}

// Read one row of the select; malformed when a column has the wrong type.
void read_row(sqlite3_stmt *st, bool malformed, Row &r) {
    r.id = sqlite3_column_int64(st, 0);
    if (malformed) {
        r.malformed = true;
        return;
    }
    const unsigned char *c = sqlite3_column_text(st, 1);
    int clen = sqlite3_column_bytes(st, 1);
    if (c == nullptr || std::strlen(reinterpret_cast<const char *>(c)) != static_cast<size_t>(clen)) {
        r.malformed = true;  // embedded NUL: not a class name
        return;
    }
    r.cls.assign(reinterpret_cast<const char *>(c), static_cast<size_t>(clen));
    r.sec = static_cast<uint64_t>(sqlite3_column_int64(st, 2));
    r.nsec = static_cast<uint64_t>(sqlite3_column_int64(st, 3));
    const void *b = sqlite3_column_blob(st, 4);
    int blen = sqlite3_column_bytes(st, 4);
    if (b != nullptr && blen > 0) r.blob.assign(static_cast<const char *>(b), static_cast<size_t>(blen));
}

// The first column of the one row of stmt, as a number or as text.
int pragma_value(sqlite3 *db, const char *stmt, sqlite3_int64 *num, std::string *text) {
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, stmt, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            rc = SQLITE_OK;
            if (num != nullptr) *num = sqlite3_column_int64(st, 0);
            if (text != nullptr) {
                const unsigned char *t = sqlite3_column_text(st, 0);
                text->assign(t != nullptr ? reinterpret_cast<const char *>(t) : "");
            }
        } else if (rc == SQLITE_DONE) {
            rc = SQLITE_ERROR;
        }
    }
    sqlite3_finalize(st);
    return rc;
}

// Ends a transaction begun on db when it goes out of scope.
struct TxnGuard {
    sqlite3 *db;
    ~TxnGuard() {
        if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

// A file shorter than the pages the log counts has been cut: the engine
// would read the missing part as zeros and lose records without a word.
// The size is that of the file the handle has open (a log replaced under
// the same name, or a path relative to another directory, says nothing
// about it), taken in the same read transaction as the page count, so no
// writer changes the file in between.  A log in write-ahead mode keeps its
// newest pages in the write-ahead file until they are copied back: there
// the main file is rightly shorter, and the check is not made.
int check_size(fmd_log_t *lp) {
    auto fail = [&](int rc) {
        int err = map_sqlite(rc);
        set_error(lp, err, sqlite_detail(lp->db, rc));
        return err;
    };
    int rc = sqlite3_exec(lp->db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    TxnGuard txn{lp->db};
    sqlite3_int64 pages = 0, page_size = 0;
    std::string mode;
    // The page count comes first: it takes the read lock, and the journal
    // mode is then that of the log as it stands.
    if ((rc = pragma_value(lp->db, "PRAGMA page_count", &pages, nullptr)) != SQLITE_OK) return fail(rc);
    if ((rc = pragma_value(lp->db, "PRAGMA journal_mode", nullptr, &mode)) != SQLITE_OK) return fail(rc);
    if (sqlite3_stricmp(mode.c_str(), "wal") == 0) return 0;
    if ((rc = pragma_value(lp->db, "PRAGMA page_size", &page_size, nullptr)) != SQLITE_OK) return fail(rc);
    sqlite3_file *fp = nullptr;
    rc = sqlite3_file_control(lp->db, "main", SQLITE_FCNTL_FILE_POINTER, &fp);
    if (rc != SQLITE_OK || fp == nullptr || fp->pMethods == nullptr) {
        set_error(lp, EFMDLOG_IO, lp->path + ": the open file is not reachable");
        return EFMDLOG_IO;
    }
    sqlite3_int64 size = 0;
    if ((rc = fp->pMethods->xFileSize(fp, &size)) != SQLITE_OK) return fail(rc);
    if (size < pages * page_size) {
        set_error(lp, EFMDLOG_CORRUPT,
                  lp->path + " holds " + std::to_string(size) + " bytes of " +
                      std::to_string(pages * page_size));
        return EFMDLOG_CORRUPT;
    }
    return 0;
}

// Fetch the next batch after the last record visited into rows; *more is
// true when the batch was cut short (by rows or bytes) and more may follow.
// 0, or an error number.
int fetch(fmd_log_t *lp, std::vector<Row> &rows, bool *more) {
    rows.clear();
    *more = false;
    sqlite3_stmt *st = lp->visited ? lp->sel_after : lp->sel_first;
    ResetGuard reset{st};  // ends the read transaction, also when a row throws
    sqlite3_reset(st);
    int rc = lp->visited ? sqlite3_bind_int64(st, 1, lp->last_id) : SQLITE_OK;
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 2, kBatch);
    if (rc != SQLITE_OK) {
        int err = map_sqlite(rc);
        set_error(lp, err, sqlite_detail(lp->db, rc));
        return err;
    }
    size_t bytes = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        RowShape shape = shape_of(st);
        if (!rows.empty() && bytes + shape.bytes > kBatchBytes) {
            *more = true;  // this row starts the next batch
            return 0;
        }
        rows.emplace_back();
        read_row(st, shape.malformed, rows.back());
        bytes += shape.bytes;
    }
    if (rc != SQLITE_DONE) {
        int err = map_sqlite(rc);
        set_error(lp, err, sqlite_detail(lp->db, rc));
        return err;
    }
    *more = rows.size() >= static_cast<size_t>(kBatch);
    return 0;
}

// Run op until it succeeds, fails other than busy, or the deadline passed.
template <class Op>
int retry_busy(std::chrono::steady_clock::time_point deadline, Op op) {
    for (;;) {
        int err = op();
        if (err != EFMDLOG_BUSY || std::chrono::steady_clock::now() >= deadline) return err;
        // The engine waited its busy timeout already, unless the lock was
        // of a kind it does not wait for: do not spin on those.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::chrono::steady_clock::time_point busy_deadline(int busy_ms) {
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(static_cast<long long>(busy_ms) * kBusyRounds);
}

}  // namespace

int fmd_log_bind_record(sqlite3_stmt *st, const char *cls, uint64_t sec, uint64_t nsec,
                        const void *buf, size_t len) {
    if (st == nullptr || cls == nullptr || buf == nullptr) return SQLITE_MISUSE;
    size_t clen = std::strlen(cls);
    // Refused here rather than by the engine, so that no length is ever
    // cut to the engine's int and nothing is read of an oversized list.
    int limit = sqlite3_limit(sqlite3_db_handle(st), SQLITE_LIMIT_LENGTH, -1);
    if (limit < 0 || clen > static_cast<size_t>(limit) || len > static_cast<size_t>(limit))
        return SQLITE_TOOBIG;
    int rc = sqlite3_bind_text64(st, 1, cls, clen, SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(sec));
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(nsec));
    if (rc == SQLITE_OK) rc = sqlite3_bind_blob64(st, 4, buf, len, SQLITE_TRANSIENT);
    return rc;
}

extern "C" {

fmd_log_t *fmd_log_open_timeout(int version, const char *path, int busy_ms, int *errp) {
    if (version != FMD_LOG_VERSION) return fail_open(nullptr, EFMDLOG_VERSION, "", errp);
    if (path == nullptr) return fail_open(nullptr, EINVAL, "", errp);
    struct stat sb;
    if (stat(path, &sb) != 0) return fail_open(nullptr, errno, path, errp);
    if (!S_ISREG(sb.st_mode)) return fail_open(nullptr, EFMDLOG_NOTLOG, path, errp);
    if (access(path, R_OK) != 0) return fail_open(nullptr, errno, path, errp);

    auto *lp = new (std::nothrow) fmd_log;
    if (lp == nullptr) return fail_open(nullptr, ENOMEM, "", errp);
    try {
        lp->path = path;
    } catch (...) {
        return fail_open(lp, ENOMEM, "", errp);
    }
    int rc = sqlite3_open_v2(path, &lp->db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) return fail_open(lp, map_sqlite(rc), sqlite_detail(lp->db, rc), errp);
    lp->busy_ms = busy_ms < 0 ? 0 : busy_ms;
    sqlite3_busy_timeout(lp->db, lp->busy_ms);
    // Preparing reads the schema: a file that is not a database, a damaged
    // one or one without the records table fails here.
    int err = retry_busy(busy_deadline(lp->busy_ms), [&] {
        for (auto [sql, stp] : {std::pair{kSelectFirst, &lp->sel_first}, std::pair{kSelectAfter, &lp->sel_after}}) {
            if (*stp != nullptr) continue;
            int prc = sqlite3_prepare_v2(lp->db, sql, -1, stp, nullptr);
            if (prc != SQLITE_OK) {
                int perr = map_sqlite(prc);
                set_error(lp, perr, sqlite_detail(lp->db, prc));
                return perr;
            }
        }
        return check_size(lp);
    });
    if (err != 0) return fail_open(lp, err, std::move(lp->detail), errp);
    if (errp != nullptr) *errp = 0;
    return lp;
}

fmd_log_t *fmd_log_open(int version, const char *path, int *errp) {
    return fmd_log_open_timeout(version, path, kDefaultBusyMs, errp);
}

void fmd_log_close(fmd_log_t *lp) {
    if (lp == nullptr) return;
    sqlite3_finalize(lp->sel_first);
    sqlite3_finalize(lp->sel_after);
    sqlite3_close(lp->db);
    delete lp;
}

const char *fmd_log_errmsg(fmd_log_t *lp, int err) {
    char buf[256];
    const char *base = base_text(err, buf, sizeof buf);
    const std::string *detail = nullptr;
    if (lp != nullptr && err == lp->err && !lp->detail.empty()) detail = &lp->detail;
    if (lp == nullptr && err == t_open_err && !t_open_detail.empty()) detail = &t_open_detail;
    std::string &out = lp != nullptr ? lp->msg : t_msg;
    try {
        out = base;
        if (detail != nullptr) out += ": " + *detail;
    } catch (...) {
        return "out of memory";
    }
    return out.c_str();
}

int fmd_log_errno(fmd_log_t *lp) { return lp != nullptr ? lp->err : EINVAL; }

int fmd_log_xiter(fmd_log_t *lp, unsigned, unsigned nfilters, const void *,
                  fmd_log_rec_f *rec_cb, fmd_log_err_f *err_cb, void *arg,
                  unsigned long *countp) {
    if (countp != nullptr) *countp = 0;
    if (lp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    set_error(lp, 0, "");
    if (nfilters != 0 || rec_cb == nullptr) {
        set_error(lp, EINVAL, nfilters != 0 ? "filters are not supported" : "no record callback");
        return -1;
    }
    // A writer that holds the log longer than one busy timeout is waited
    // for, up to a bound for the whole pass.
    const auto deadline = busy_deadline(lp->busy_ms);
    unsigned long count = 0;
    int result = 0;
    try {
        std::vector<Row> rows;
        rows.reserve(kBatch);
        if (retry_busy(deadline, [&] { return check_size(lp); }) != 0) result = -1;
        bool more = result == 0;
        while (more) {
            if (retry_busy(deadline, [&] { return fetch(lp, rows, &more); }) != 0) {
                result = -1;
                break;
            }
            for (Row &r : rows) {
                nvlist_t *raw = nullptr;
                int uerr = r.malformed ? EINVAL : nvlist_unpack(r.blob.data(), r.blob.size(), &raw);
                if (uerr == ENOMEM) {
                    // Not visited: the next pass tries it again.
                    set_error(lp, ENOMEM, "record " + std::to_string(r.id));
                    result = -1;
                    break;
                }
                NvlPtr nvl(raw);
                lp->visited = true;  // whatever the callbacks say
                lp->last_id = r.id;
                if (uerr != 0) {
                    int stop = 0;
                    if (err_cb != nullptr) {
                        try {
                            stop = err_cb(lp, EFMDLOG_RECORD, arg);
                        } catch (...) {
                            stop = 1;  // a throw ends the pass like a refusal
                        }
                    }
                    if (stop != 0) {
                        set_error(lp, EFMDLOG_RECORD, "record " + std::to_string(r.id));
                        result = -1;
                        break;
                    }
                    continue;
                }
                fmlog_rec_t rec;
                rec.fr_id = static_cast<uint64_t>(r.id);
                rec.fr_nvl = nvl.get();
                rec.fr_class = r.cls.c_str();
                rec.fr_sec = r.sec;
                rec.fr_nsec = r.nsec;
                ++count;
                int rc = 0;
                bool threw = false;
                try {
                    rc = rec_cb(lp, &rec, arg);
                } catch (...) {
                    threw = true;
                }
                nvl.reset();
                if (rc != 0 || threw) {
                    set_error(lp, EFMDLOG_CALLBACK,
                              "record " + std::to_string(r.id) + (threw ? ": the callback threw" : ""));
                    result = -1;
                    break;
                }
            }
            if (result != 0) break;
        }
    } catch (...) {
        // Only allocations of this pass throw here; a throwing callback is
        // handled above.
        set_error(lp, ENOMEM, std::string());
        result = -1;
    }
    if (countp != nullptr) *countp = count;
    return result;
}

int fmd_log_append(const char *path, const char *cls, uint64_t sec, uint64_t nsec,
                   const nvlist_t *nvl) {
    if (path == nullptr || cls == nullptr || nvl == nullptr) return EINVAL;
    char *buf = nullptr;
    size_t len = 0;
    int err = nvlist_pack(nvl, &buf, &len);
    if (err != 0) return err;
    sqlite3 *db = nullptr;
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, kWriterBusyMs);
        rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = fmd_log_bind_record(st, cls, sec, nsec, buf, len);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    err = 0;
    if (rc != SQLITE_OK) {
        int m = map_sqlite(rc);
        err = (m == EFMDLOG_IO || m == EFMDLOG_NOTLOG) && (rc & 0xff) != SQLITE_NOTADB ? EFMDLOG_WRITE : m;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::free(buf);
    return err;
}

}  // extern "C"
