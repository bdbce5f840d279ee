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
// A reader fetches the records in batches and releases its read lock before
// it calls back, so a slow callback never holds a writer off.
#include "fmd_log.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

struct fmd_log {
    std::string path;
    sqlite3 *db = nullptr;
    sqlite3_stmt *sel = nullptr;
    sqlite3_int64 last_id = 0;  // id of the last record visited
    int err = 0;
    std::string detail;  // what went wrong, for fmd_log_errmsg
    std::string msg;     // the text fmd_log_errmsg returned last
};

namespace {

constexpr int kDefaultBusyMs = 2000;
constexpr int kWriterBusyMs = 5000;
constexpr int kBatch = 256;

constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS records ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, class TEXT NOT NULL, "
    "sec INTEGER NOT NULL, nsec INTEGER NOT NULL, nvl BLOB NOT NULL)";
constexpr const char *kSelect =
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
        sqlite3_finalize(lp->sel);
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

// Read one row of the select; malformed when a column has the wrong type.
void read_row(sqlite3_stmt *st, Row &r) {
    r.id = sqlite3_column_int64(st, 0);
    if (sqlite3_column_type(st, 1) != SQLITE_TEXT || sqlite3_column_type(st, 2) != SQLITE_INTEGER ||
        sqlite3_column_type(st, 3) != SQLITE_INTEGER || sqlite3_column_type(st, 4) != SQLITE_BLOB) {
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

sqlite3_int64 pragma_value(sqlite3 *db, const char *stmt, int &rc) {
    sqlite3_stmt *st = nullptr;
    sqlite3_int64 v = -1;
    rc = sqlite3_prepare_v2(db, stmt, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            v = sqlite3_column_int64(st, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    return v;
}

// A file shorter than the pages the log counts has been cut: the engine
// would read the missing part as zeros and lose records without a word.
// (The log only grows, so a writer at work never makes this check fail.)
int check_size(fmd_log_t *lp) {
    int rc = SQLITE_OK;
    sqlite3_int64 pages = pragma_value(lp->db, "PRAGMA page_count", rc);
    if (rc != SQLITE_OK) {
        int err = map_sqlite(rc);
        set_error(lp, err, sqlite_detail(lp->db, rc));
        return err;
    }
    sqlite3_int64 page_size = pragma_value(lp->db, "PRAGMA page_size", rc);
    if (rc != SQLITE_OK) {
        int err = map_sqlite(rc);
        set_error(lp, err, sqlite_detail(lp->db, rc));
        return err;
    }
    struct stat sb;
    if (stat(lp->path.c_str(), &sb) != 0) {
        int err = errno;
        set_error(lp, err, lp->path);
        return err;
    }
    if (static_cast<sqlite3_int64>(sb.st_size) < pages * page_size) {
        set_error(lp, EFMDLOG_CORRUPT,
                  lp->path + " holds " + std::to_string(sb.st_size) + " bytes of " +
                      std::to_string(pages * page_size));
        return EFMDLOG_CORRUPT;
    }
    return 0;
}

// Fetch the next batch after lp->last_id.  0, or an error number.
int fetch(fmd_log_t *lp, std::vector<Row> &rows) {
    rows.clear();
    sqlite3_stmt *st = lp->sel;
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, lp->last_id);
    sqlite3_bind_int(st, 2, kBatch);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        rows.emplace_back();
        read_row(st, rows.back());
    }
    int err = 0;
    if (rc != SQLITE_DONE) {
        err = map_sqlite(rc);
        set_error(lp, err, sqlite_detail(lp->db, rc));
    }
    sqlite3_reset(st);  // ends the read transaction
    return err;
}

}  // namespace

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
    sqlite3_busy_timeout(lp->db, busy_ms < 0 ? 0 : busy_ms);
    // Preparing reads the schema: a file that is not a database, a damaged
    // one or one without the records table fails here.
    rc = sqlite3_prepare_v2(lp->db, kSelect, -1, &lp->sel, nullptr);
    if (rc != SQLITE_OK) return fail_open(lp, map_sqlite(rc), sqlite_detail(lp->db, rc), errp);
    if (int err = check_size(lp); err != 0) {
        std::string detail = lp->detail;
        return fail_open(lp, err, detail, errp);
    }
    if (errp != nullptr) *errp = 0;
    return lp;
}

fmd_log_t *fmd_log_open(int version, const char *path, int *errp) {
    return fmd_log_open_timeout(version, path, kDefaultBusyMs, errp);
}

void fmd_log_close(fmd_log_t *lp) {
    if (lp == nullptr) return;
    sqlite3_finalize(lp->sel);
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
    unsigned long count = 0;
    int result = 0;
    try {
        std::vector<Row> rows;
        rows.reserve(kBatch);
        if (check_size(lp) != 0) result = -1;
        while (result == 0) {
            int err = fetch(lp, rows);
            if (err != 0) {
                result = -1;
                break;
            }
            for (Row &r : rows) {
                lp->last_id = r.id;  // visited, whatever the callbacks say
                nvlist_t *nvl = nullptr;
                int uerr = r.malformed ? EINVAL : nvlist_unpack(r.blob.data(), r.blob.size(), &nvl);
                if (uerr == ENOMEM) {
                    lp->last_id = r.id - 1;  // not visited: try it again next time
                    set_error(lp, ENOMEM, "");
                    result = -1;
                    break;
                }
                if (uerr != 0) {
                    if (err_cb != nullptr && err_cb(lp, EFMDLOG_RECORD, arg) != 0) {
                        set_error(lp, EFMDLOG_RECORD, "record " + std::to_string(r.id));
                        result = -1;
                        break;
                    }
                    continue;
                }
                fmlog_rec_t rec;
                rec.fr_id = static_cast<uint64_t>(r.id);
                rec.fr_nvl = nvl;
                rec.fr_class = r.cls.c_str();
                rec.fr_sec = r.sec;
                rec.fr_nsec = r.nsec;
                ++count;
                int rc = rec_cb(lp, &rec, arg);
                nvlist_free(nvl);
                if (rc != 0) {
                    set_error(lp, EFMDLOG_CALLBACK, "record " + std::to_string(r.id));
                    result = -1;
                    break;
                }
            }
            if (result != 0 || rows.size() < static_cast<size_t>(kBatch)) break;
        }
    } catch (...) {
        set_error(lp, ENOMEM, "");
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
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(st, 1, cls, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(sec));
        sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(nsec));
        sqlite3_bind_blob(st, 4, buf, static_cast<int>(len), SQLITE_TRANSIENT);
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
