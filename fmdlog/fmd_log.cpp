// The fault manager's error log: our own SQLite log or rasdaemon's error
// database, read the same way.
//
// THE RULE OF A READER.  A log is a file the reader did not create: copied
// from a customer's machine, or left where anyone may write by a user who
// may not be trusted, while the reader runs as root.  So:
//
//  - A reader does nothing to a log: it never opens it read-write, never
//    rolls back a hot journal (the engine would then delete the
//    super-journal the journal names, which may be any file: a hot journal
//    is EFMDLOG_JOURNAL, left for the log's writer to roll back, and the
//    monitor tries again with its back-off), never creates, changes or
//    deletes a file of its own accord, and hands a file without a database
//    header yet (zero length) to no engine at all.  Its connections are
//    read-only or immutable, defensive, and trust no function of the schema.
//    (A log in write-ahead mode is the one exception the engine makes: a
//    read-only connection maps and may write the log's shared-memory index,
//    LOG-shm; neither rasdaemon nor our own log uses that mode.)
//  - It reads only ordinary tables (pragma_table_list type "table": no
//    virtual table, whose module would run over shadow tables the file
//    controls, no view), with rowids, whose "id" is the rowid (INTEGER
//    PRIMARY KEY, so that every batch is one range of the table's own tree
//    and a pass costs time linear in what it reads), of at most kMaxColumns
//    columns; and of those only the stored columns (pragma_table_xinfo
//    hidden 0: no generated column is ever computed).  A table named as one
//    of rasdaemon's (or our "records") that is not such a table is not a
//    source; the reader says why through the error callback (EFMDLOG_TABLE),
//    and a log left with no source at all is EFMDLOG_NOTLOG with the reasons.
//  - Its bounds: every connection has a length limit
//    (SQLITE_LIMIT_LENGTH), so the engine never builds a value longer than
//    kValueCap bytes (kOwnValueCap for our own log's class and list); a
//    longer stored value is not loaded: of rasdaemon's rows the first
//    kValueCap bytes are read through the incremental blob interface and
//    the value ends with the mark "[cut: N bytes]", a record of our own log
//    is refused (EFMDLOG_RECORD).  Every size is checked before a value is
//    copied.  A progress handler bounds the engine's work in each round
//    (kRoundSteps instructions: a batch of every table): past it the pass
//    fails with EFMDLOG_LIMIT.  A batch holds at most kBatch or
//    kLockFreeBatch rows per table and kBatchBytes bytes (one row at least).
//
// Our own log has one table of records in log order:
//
//   CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT,
//                         class TEXT NOT NULL, sec INTEGER NOT NULL,
//                         nsec INTEGER NOT NULL, nvl BLOB NOT NULL)
//
// nvl holds the event's name-value list as nvlist_pack makes it.  Ids only
// grow (AUTOINCREMENT), so "the records after id N" is exactly what was
// appended after record N was visited.  rasdaemon's tables have ids that
// only grow as well (INTEGER PRIMARY KEY, rows never deleted): each table
// is one source with a position of its own (fmd_ras.cpp makes its rows
// records).
//
// What a reader must do for rasdaemon, which inserts with no busy timeout
// and drops an event whose insert meets a lock:
//  - it waits, before it takes its read lock, while a writer holds the
//    reserved lock (a write is under way), so a read never starts inside
//    the writer's window between its first change and its commit;
//  - one pass is rounds of one short read transaction each: the schema
//    version, the size check and at most one bounded batch per table are
//    copied, the transaction ends, and only then are callbacks made;
//  - no write lock, no schema or journal-mode change, statements stepped to
//    their end and reset at once, nothing held between passes.
//
// Damage: every row's id must be an integer greater than the one before in
// its table (and than the last one visited); anything else is EFMDLOG_CORRUPT
// at once, so a damaged page never makes a reader loop or visit a record
// twice.
#include "fmd_log.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fmd_log_int.h"
#include "fmd_ras.h"

namespace {

// One table read in id order, with its position.
struct Source {
    bool own = false;     // the records table of our own log
    fmdras::Table tab;    // the table: its stored columns (in the order the
                          // batch statements give them), fields, number
    sqlite3_stmt *first = nullptr;  // the first batch
    sqlite3_stmt *after = nullptr;  // the batch after last_id
    sqlite3_stmt *max = nullptr;    // the highest id
    // Ids may be any 64-bit value: until a record is visited there is no
    // last id, and the walk starts before every possible one.
    bool visited = false;
    sqlite3_int64 last_id = 0;  // id of the last record visited
    int idcol = 0;              // the column of the id
    std::vector<char> real;     // per column: of REAL affinity
    std::vector<char> pair;     // per column: a pair of its own (not a name
                                // the record gives itself)

    Source() = default;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    Source(Source &&o) noexcept { *this = std::move(o); }
    Source &operator=(Source &&o) noexcept {
        if (this != &o) {
            finalize();
            own = o.own;
            tab = std::move(o.tab);
            first = std::exchange(o.first, nullptr);
            after = std::exchange(o.after, nullptr);
            max = std::exchange(o.max, nullptr);
            visited = o.visited;
            last_id = o.last_id;
            idcol = o.idcol;
            real = std::move(o.real);
            pair = std::move(o.pair);
        }
        return *this;
    }
    ~Source() { finalize(); }

    void finalize() {
        sqlite3_finalize(first);
        sqlite3_finalize(after);
        sqlite3_finalize(max);
        first = after = max = nullptr;
    }
};

struct Row {
    size_t src = 0;
    sqlite3_int64 id = 0;
    int64_t time = 0;  // seconds, for the merge of the tables
    bool malformed = false;
    std::string why;  // what is malformed, when known
    // Our own log.
    std::string cls;
    uint64_t sec = 0;
    uint64_t nsec = 0;
    std::string blob;
    // rasdaemon.
    std::vector<fmdras::Value> vals;
};

// What the reader made of one table of the schema: a source, with its
// stored columns, or not, and why.  Kept per handle under the table's name
// with what it was made from (its type and CREATE statement), which decides
// all of it.
struct TableInfo {
    std::string key;  // type, rowid flag and CREATE statement
    bool ok = false;
    std::string why;  // why it is not a source
    std::vector<std::string> columns;
    std::vector<char> real;  // per column: of REAL affinity
    int idcol = 0;
};

}  // namespace

struct fmd_log {
    std::string path;
    sqlite3 *db = nullptr;
    int busy_ms = 0;
    int err = 0;
    std::string detail;  // what went wrong, for fmd_log_errmsg
    std::string msg;     // the text fmd_log_errmsg returned last
    // The file the handle reads, to notice a replacement.
    dev_t dev = 0;
    ino_t ino = 0;
    bool have_schema = false;
    sqlite3_int64 schema_version = 0;
    std::vector<Source> src;
    int batch = 256;  // rows per table in the current round
    int text_enc = SQLITE_UTF8;  // the database's text encoding
    std::map<std::string, TableInfo> tables;  // by name
    std::vector<std::string> notes;  // tables not read, with the reason
    std::set<std::string> noted;     // the notes told to an error callback
    // The engine's work in the current round (instructions), and whether
    // the progress handler ended it.
    uint64_t steps = 0;
    bool over_budget = false;
};

namespace {

constexpr int kDefaultBusyMs = 2000;
constexpr int kWriterBusyMs = 5000;
// A log that stays locked is tried again until this many times the busy
// timeout has passed (30 s with the default) before an operation fails.
constexpr int kBusyRounds = 15;
// Rows per table in one round: few while the round holds a read lock, more
// when it holds none.
constexpr int kBatch = 256;
constexpr int kLockFreeBatch = 4096;
// The bytes of class names and lists a batch holds (one row at least, of
// whatever size).
constexpr size_t kBatchBytes = 16u << 20;
// The longest value the engine builds for a reader (stored text or blob of
// rasdaemon's tables; CREATE statements of the schema), and the longest
// class or list of our own log.  rasdaemon's values are a few kilobytes at
// most.  A longer value of rasdaemon's is cut to its first kValueCap bytes.
constexpr int kValueCap = 64 << 10;
constexpr int kOwnValueCap = 32 << 20;
// Tables of more columns are no source (rasdaemon's widest has 40).
constexpr size_t kMaxColumns = 256;
// The engine's instructions in one round, counted by the progress handler
// every kProgressOps: about half a second of the engine's work.  A full
// round of every table of rasdaemon 0.8 takes 1.4 million (some 16 a row);
// the byte bound of a batch (every column counts one byte at least) keeps
// any round of stored columns below 20 million.
constexpr int kProgressOps = 1000;
constexpr uint64_t kRoundSteps = 25'000'000;

// The bound in force (fmd_log_tune_round_steps).
std::atomic<uint64_t> g_round_steps{kRoundSteps};

constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS records ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, class TEXT NOT NULL, "
    "sec INTEGER NOT NULL, nsec INTEGER NOT NULL, nvl BLOB NOT NULL)";
constexpr const char *kInsert =
    "INSERT INTO records (class, sec, nsec, nvl) VALUES (?1, ?2, ?3, ?4)";
// The columns of our own log, in the order the batch statements give them.
constexpr const char *kOwnColumns[] = {"id", "class", "sec", "nsec", "nvl"};

// The failure of an open, for fmd_log_errmsg(NULL, err) on the same thread.
thread_local int t_open_err = 0;
thread_local std::string t_open_detail;
thread_local std::string t_msg;

int map_sqlite(int rc) {
    if (rc == SQLITE_READONLY_ROLLBACK) return EFMDLOG_JOURNAL;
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
    case EFMDLOG_REPLACED: return "error log was replaced; reading the new log from its start";
    case EFMDLOG_JOURNAL: return "error log has a hot journal left by a crashed writer";
    case EFMDLOG_PEER: return "file is another program's database, which is never written";
    case EFMDLOG_LIMIT: return "error log exceeds the bounds of a reader";
    case EFMDLOG_TABLE: return "a table of the error log is not read";
    default: return strerror_r(err, buf, size);
    }
}

void set_error(fmd_log_t *lp, int err, std::string detail) {
    lp->err = err;
    try {
        lp->detail = std::move(detail);
    } catch (...) {
        lp->detail.clear();
    }
}

std::string sqlite_detail(sqlite3 *db, int rc) {
    const char *m = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return m != nullptr ? m : "";
}

// The error number of a failed engine call, with its detail left on lp.
// A value or statement over the length limit, and a round the progress
// handler ended, exceed the reader's bounds.
int fail_rc(fmd_log_t *lp, int rc) {
    int ext = lp->db != nullptr ? sqlite3_extended_errcode(lp->db) : rc;
    if ((rc & 0xff) == SQLITE_INTERRUPT && lp->over_budget) {
        set_error(lp, EFMDLOG_LIMIT,
                  lp->path + ": more than " + std::to_string(g_round_steps.load(std::memory_order_relaxed)) +
                      " steps of the engine in one round");
        return EFMDLOG_LIMIT;
    }
    if ((rc & 0xff) == SQLITE_TOOBIG) {
        set_error(lp, EFMDLOG_LIMIT,
                  lp->path + ": a value or schema statement is longer than " + std::to_string(kValueCap) + " bytes");
        return EFMDLOG_LIMIT;
    }
    int err = map_sqlite(ext == SQLITE_READONLY_ROLLBACK ? ext : rc);
    set_error(lp, err, sqlite_detail(lp->db, rc));
    return err;
}

// Counts the engine's work in the current round; ends the round when it
// passes its bound.
int on_progress(void *arg) {
    auto *lp = static_cast<fmd_log_t *>(arg);
    lp->steps += kProgressOps;
    if (lp->steps <= g_round_steps.load(std::memory_order_relaxed)) return 0;
    lp->over_budget = true;
    return 1;
}

// What every connection of a reader gets before its first statement: the
// length limit, the progress handler, no trust in the schema's functions.
void configure(fmd_log_t *lp, sqlite3 *db) {
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kValueCap);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_progress_handler(db, kProgressOps, on_progress, lp);
}

// Forget the open database (statements, connection, tables).
void detach(fmd_log_t *lp) {
    lp->src.clear();  // statements before the connection
    sqlite3_close(lp->db);
    lp->db = nullptr;
    lp->have_schema = false;
}

fmd_log_t *fail_open(fmd_log_t *lp, int err, const std::string &detail, int *errp) {
    if (lp != nullptr) {
        detach(lp);
        delete lp;
    }
    t_open_err = err;
    try {
        t_open_detail = detail;
    } catch (...) {
        t_open_detail.clear();
    }
    if (errp != nullptr) *errp = err;
    return nullptr;
}

// Resets a statement on every way out of a scope.
struct ResetGuard {
    sqlite3_stmt *st;
    ~ResetGuard() {
        if (st != nullptr) sqlite3_reset(st);
    }
};

// Finalizes a statement on every way out of a scope (an allocation that
// throws included).
struct FinalizeGuard {
    sqlite3_stmt *st;
    ~FinalizeGuard() { sqlite3_finalize(st); }
};

// Ends a transaction begun on db when it goes out of scope.
struct TxnGuard {
    sqlite3 *db;
    ~TxnGuard() {
        if (db != nullptr && sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

struct NvlDeleter {
    void operator()(nvlist_t *l) const { nvlist_free(l); }
};
using NvlPtr = std::unique_ptr<nvlist_t, NvlDeleter>;

// The first column of the one row of stmt, as a number or as text.
int pragma_value(sqlite3 *db, const char *stmt, sqlite3_int64 *num, std::string *text) {
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, stmt, -1, &st, nullptr);
    FinalizeGuard fin{st};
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
    return rc;
}

std::string quoted(const std::string &name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

// True while a writer holds the reserved lock: it has begun to change the
// log, and its commit fails on any read lock held when it gets there.
bool writer_active(fmd_log_t *lp) {
    sqlite3_file *fp = nullptr;
    if (sqlite3_file_control(lp->db, "main", SQLITE_FCNTL_FILE_POINTER, &fp) != SQLITE_OK ||
        fp == nullptr || fp->pMethods == nullptr || fp->pMethods->xCheckReservedLock == nullptr)
        return false;
    int reserved = 0;
    return fp->pMethods->xCheckReservedLock(fp, &reserved) == SQLITE_OK && reserved != 0;
}

// Wait while a writer is active, bounded by the busy timeout (the sleeps
// are the engine's, as in its own busy handler).
void wait_for_writer(fmd_log_t *lp) {
    for (int waited = 0; waited < lp->busy_ms && writer_active(lp); ++waited) sqlite3_sleep(1);
}

// A round gives way to a writer that began while it read: it ends its read
// transaction at once and starts again once the writer is done.
constexpr int kGiveWay = -2;

bool iequals(const std::string &a, const char *b) { return sqlite3_stricmp(a.c_str(), b) == 0; }

// A name of the file's, for a message: bytes outside printable ASCII as
// \xNN, so that no log sends control sequences to a terminal.
std::string printable(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c > 0x7e || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string column_text(sqlite3_stmt *st, int c) {
    const unsigned char *t = sqlite3_column_text(st, c);
    return t != nullptr ? reinterpret_cast<const char *>(t) : "";
}

// Whether a column of this declared type has REAL affinity (the engine's
// rule: INT, then CHAR, CLOB or TEXT, then BLOB or nothing, then REAL, FLOA
// or DOUB decide).  typeof() of such a column builds its value.
bool real_affinity(std::string decl) {
    for (char &c : decl)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto has = [&](const char *w) { return decl.find(w) != std::string::npos; };
    if (has("INT") || has("CHAR") || has("CLOB") || has("TEXT") || has("BLOB") || decl.empty()) return false;
    return has("REAL") || has("FLOA") || has("DOUB");
}

// Whether the table name of type type (pragma_table_list), with rowids or
// not, may be a source, and its stored columns: our own log's five or every
// stored column of rasdaemon's.  0 with info filled, or an error number.
int analyse(fmd_log_t *lp, const std::string &name, const std::string &type, bool without_rowid, bool own,
            TableInfo *info) {
    info->ok = false;
    info->columns.clear();
    if (type != "table") {
        info->why = type == "virtual" ? "a virtual table"
                    : type == "view"  ? "a view"
                    : type == "shadow" ? "the shadow table of a virtual table"
                                       : "a table of type " + type;
        return 0;
    }
    if (without_rowid) {
        info->why = "a table without rowids";
        return 0;
    }
    std::vector<std::string> stored;
    std::vector<char> real;
    int npk = 0, id = -1;
    bool id_rowid = false;
    {
        sqlite3_stmt *st = nullptr;
        int rc = sqlite3_prepare_v2(lp->db, "SELECT name, type, pk, hidden FROM pragma_table_xinfo(?1, 'main')", -1,
                                    &st, nullptr);
        FinalizeGuard fin{st};
        if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) return fail_rc(lp, rc);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            int pk = sqlite3_column_int(st, 2);
            if (pk > 0) ++npk;
            if (sqlite3_column_int(st, 3) != 0) continue;  // generated (or hidden): never read
            stored.push_back(column_text(st, 0));
            real.push_back(real_affinity(column_text(st, 1)));
            if (stored.back() == "id") {
                id = static_cast<int>(stored.size() - 1);
                id_rowid = pk == 1 && iequals(column_text(st, 1), "INTEGER");
            }
        }
        if (rc != SQLITE_DONE) return fail_rc(lp, rc);
    }
    if (id < 0) {
        info->why = "no stored column id";
        return 0;
    }
    // INTEGER PRIMARY KEY is the rowid, unless it was declared DESC: then
    // the engine keeps an index of origin "pk" for it, as for any other key.
    bool pk_index = false;
    if (id_rowid && npk == 1) {
        sqlite3_stmt *st = nullptr;
        int rc = sqlite3_prepare_v2(lp->db, "SELECT 1 FROM pragma_index_list(?1, 'main') WHERE origin = 'pk'", -1,
                                    &st, nullptr);
        FinalizeGuard fin{st};
        if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) return fail_rc(lp, rc);
        rc = sqlite3_step(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail_rc(lp, rc);
        pk_index = rc == SQLITE_ROW;
    }
    if (!id_rowid || npk != 1 || pk_index) {
        info->why = "id is not its rowid (INTEGER PRIMARY KEY)";
        return 0;
    }
    if (own) {
        for (const char *c : kOwnColumns) {
            if (std::find(stored.begin(), stored.end(), c) == stored.end()) {
                info->why = std::string("no stored column ") + c;  // one of ours
                return 0;
            }
        }
        info->columns.assign(std::begin(kOwnColumns), std::end(kOwnColumns));
        info->real.assign(info->columns.size(), 0);
        info->idcol = 0;
    } else {
        if (stored.size() > kMaxColumns) {
            info->why = "more than " + std::to_string(kMaxColumns) + " columns";
            return 0;
        }
        info->columns = std::move(stored);
        info->real = std::move(real);
        info->idcol = id;
    }
    info->ok = true;
    return 0;
}

// The tables of the log, when its schema changed since the last look.  Our
// own records table makes it our log; else rasdaemon's tables are read.
// Positions of tables already known are kept.  Runs inside a read
// transaction.  0, or an error number.
int discover(fmd_log_t *lp) {
    sqlite3_int64 version = 0;
    int rc = pragma_value(lp->db, "PRAGMA schema_version", &version, nullptr);
    if (rc != SQLITE_OK) return fail_rc(lp, rc);
    if (lp->have_schema && version == lp->schema_version) return 0;
    std::string encoding;
    rc = pragma_value(lp->db, "PRAGMA encoding", nullptr, &encoding);
    if (rc != SQLITE_OK) return fail_rc(lp, rc);
    lp->text_enc = encoding == "UTF-16le" ? SQLITE_UTF16LE : encoding == "UTF-16be" ? SQLITE_UTF16BE : SQLITE_UTF8;

    struct Listed {
        std::string name, type, sql;
        bool without_rowid;
    };
    std::vector<Listed> listed;
    {
        // Every table, view and virtual table of the main schema, as the
        // engine sees them, with its CREATE statement.
        sqlite3_stmt *st = nullptr;
        rc = sqlite3_prepare_v2(lp->db,
                                "SELECT l.name, l.type, l.wr, m.sql FROM pragma_table_list AS l "
                                "LEFT JOIN sqlite_schema AS m ON m.name = l.name AND m.type = 'table' "
                                "WHERE l.schema = 'main' AND l.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                                "ORDER BY l.name",
                                -1, &st, nullptr);
        FinalizeGuard fin{st};
        if (rc != SQLITE_OK) return fail_rc(lp, rc);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            listed.push_back({column_text(st, 0), column_text(st, 1), column_text(st, 3),
                              sqlite3_column_int(st, 2) != 0});
        if (rc != SQLITE_DONE) return fail_rc(lp, rc);
    }
    bool own = false;
    for (const Listed &t : listed) own = own || t.name == "records";
    std::vector<Source> next;
    std::vector<std::string> notes;
    unsigned extra = 0;
    for (const Listed &t : listed) {
        Source s;
        if (own) {
            if (t.name != "records") continue;
            s.own = true;
        } else {
            fmdras::Kind kind;
            unsigned number;
            bool is_extra = t.name.rfind("cxl_", 0) == 0 && !fmdras::known_table(t.name, 255, &kind, &number);
            if (!fmdras::known_table(t.name, extra, &kind, &number)) continue;
            if (is_extra) ++extra;
            s.tab.kind = kind;
            s.tab.number = number;
        }
        s.tab.name = t.name;
        std::string key = t.type + (t.without_rowid ? " without rowid " : " ") + t.sql;
        auto it = lp->tables.find(t.name);
        if (it == lp->tables.end() || it->second.key != key) {
            TableInfo info;
            int err = analyse(lp, t.name, t.type, t.without_rowid, own, &info);
            if (err != 0) return err;
            info.key = std::move(key);
            it = lp->tables.insert_or_assign(t.name, std::move(info)).first;
        }
        const TableInfo &info = it->second;
        if (!info.ok) {
            notes.push_back(printable(t.name) + ": " + info.why + ", not read");
            continue;
        }
        s.tab.columns = info.columns;
        s.real = info.real;
        s.idcol = info.idcol;
        for (const std::string &c : s.tab.columns)
            s.pair.push_back(!c.empty() && c != "class" && c != "ena" && c != "detector");
        if (!s.own) fmdras::map_fields(s.tab);
        for (const Source &old : lp->src) {
            if (old.tab.name == s.tab.name) {
                s.visited = old.visited;
                s.last_id = old.last_id;
            }
        }
        next.push_back(std::move(s));
    }
    if (next.empty() && !listed.empty()) {
        std::string why;
        for (const std::string &n : notes) why += "; " + n;
        set_error(lp, EFMDLOG_NOTLOG, lp->path + ": neither an error log nor rasdaemon's database" + why);
        return EFMDLOG_NOTLOG;
    }
    // What the engine may build from now on: our own log's lists, or
    // rasdaemon's values (longer ones are read in part, see fetch).
    sqlite3_limit(lp->db, SQLITE_LIMIT_LENGTH, own ? kOwnValueCap : kValueCap);
    // Statements of the new set of tables: only the stored columns, each
    // batch one range of the rowids.
    for (Source &s : next) {
        std::string cols;
        for (const std::string &c : s.tab.columns) cols += (cols.empty() ? "" : ", ") + quoted(c);
        std::string from = " FROM " + quoted(s.tab.name);
        struct {
            std::string sql;
            sqlite3_stmt **st;
        } stmts[] = {
            {"SELECT " + cols + from + " ORDER BY \"id\" LIMIT ?2", &s.first},
            {"SELECT " + cols + from + " WHERE \"id\" > ?1 ORDER BY \"id\" LIMIT ?2", &s.after},
            {"SELECT max(\"id\")" + from, &s.max},
        };
        for (auto &p : stmts) {
            rc = sqlite3_prepare_v2(lp->db, p.sql.c_str(), -1, p.st, nullptr);
            if (rc != SQLITE_OK) return fail_rc(lp, rc);
        }
    }
    lp->src = std::move(next);
    lp->notes = std::move(notes);
    lp->schema_version = version;
    lp->have_schema = true;
    return 0;
}

// A file shorter than the pages the log counts has been cut: the engine
// would read the missing part as zeros and lose records without a word.
// The size is that of the file the handle has open, taken in the read
// transaction of the caller, so no writer changes the file in between.  A
// log in write-ahead mode keeps its newest pages in the write-ahead file
// until they are copied back: there the main file is rightly shorter.
int check_size(fmd_log_t *lp) {
    sqlite3_int64 pages = 0, page_size = 0;
    std::string mode;
    int rc;
    if ((rc = pragma_value(lp->db, "PRAGMA page_count", &pages, nullptr)) != SQLITE_OK) return fail_rc(lp, rc);
    if ((rc = pragma_value(lp->db, "PRAGMA journal_mode", nullptr, &mode)) != SQLITE_OK) return fail_rc(lp, rc);
    if (sqlite3_stricmp(mode.c_str(), "wal") == 0) return 0;
    if ((rc = pragma_value(lp->db, "PRAGMA page_size", &page_size, nullptr)) != SQLITE_OK)
        return fail_rc(lp, rc);
    sqlite3_file *fp = nullptr;
    rc = sqlite3_file_control(lp->db, "main", SQLITE_FCNTL_FILE_POINTER, &fp);
    if (rc != SQLITE_OK || fp == nullptr || fp->pMethods == nullptr) {
        set_error(lp, EFMDLOG_IO, lp->path + ": the open file is not reachable");
        return EFMDLOG_IO;
    }
    sqlite3_int64 size = 0;
    if ((rc = fp->pMethods->xFileSize(fp, &size)) != SQLITE_OK) return fail_rc(lp, rc);
    if (size < pages * page_size) {
        set_error(lp, EFMDLOG_CORRUPT,
                  lp->path + " holds " + std::to_string(size) + " bytes of " + std::to_string(pages * page_size));
        return EFMDLOG_CORRUPT;
    }
    return 0;
}

// Run op until it succeeds, fails other than busy, or the deadline passed.
// A hot journal is not waited for: only a writer may roll it back (a
// reader that did would delete the super-journal it names, whatever file
// that is), and none is at work while the journal is hot.  The caller
// tries again later (the monitor with its back-off).
template <class Op>
int retry_busy(fmd_log_t *lp, std::chrono::steady_clock::time_point deadline, Op op) {
    for (;;) {
        int err = op();
        if (err == kGiveWay) {
            if (std::chrono::steady_clock::now() < deadline) continue;
            err = EFMDLOG_BUSY;
            set_error(lp, err, lp->path + ": a writer kept writing");
            return err;
        }
        if (err == EFMDLOG_JOURNAL) {
            set_error(lp, EFMDLOG_JOURNAL, lp->path + ": left for the log's writer to roll back");
            return EFMDLOG_JOURNAL;
        }
        if (err != EFMDLOG_BUSY || std::chrono::steady_clock::now() >= deadline) return err;
        // The engine waited its busy timeout already, unless the lock was
        // of a kind it does not wait for: do not spin on those.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::chrono::steady_clock::time_point busy_deadline(int busy_ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(busy_ms) * kBusyRounds);
}

// Run body in one read transaction: discovery of the tables, the size
// check, then body.  0, or an error number.
template <class Body>
int locked_round(fmd_log_t *lp, Body body) {
    lp->batch = kBatch;
    wait_for_writer(lp);
    int rc = sqlite3_exec(lp->db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail_rc(lp, rc);
    TxnGuard txn{lp->db};
    int err = discover(lp);
    if (err == 0) err = check_size(lp);
    if (err == 0 && writer_active(lp)) err = kGiveWay;
    if (err == 0) err = body();
    return err;
}

// The journal of a write in progress (or of a crashed writer): present,
// not empty, and starting with the journal's magic (a truncated or zeroed
// journal of the other journal modes is none).
bool journal_active(const fmd_log_t *lp) {
    static const unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    int fd = ::open((lp->path + "-journal").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT;  // there but unreadable: assume a writer
    unsigned char buf[8];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof buf) && std::memcmp(buf, kMagic, sizeof buf) == 0;
}

// The size of the file the handle has open (-1: unknown).
sqlite3_int64 open_size(fmd_log_t *lp) {
    sqlite3_file *fp = nullptr;
    sqlite3_int64 size = -1;
    if (sqlite3_file_control(lp->db, "main", SQLITE_FCNTL_FILE_POINTER, &fp) != SQLITE_OK || fp == nullptr ||
        fp->pMethods == nullptr || fp->pMethods->xFileSize(fp, &size) != SQLITE_OK)
        return -1;
    return size;
}

// The database header's write version (2: write-ahead log) and change
// counter, read without any lock.  False when the file has no header yet.
bool header(fmd_log_t *lp, unsigned *write_version, uint32_t *counter) {
    sqlite3_file *fp = nullptr;
    if (sqlite3_file_control(lp->db, "main", SQLITE_FCNTL_FILE_POINTER, &fp) != SQLITE_OK || fp == nullptr ||
        fp->pMethods == nullptr)
        return false;
    unsigned char h[28];
    if (fp->pMethods->xRead(fp, h, sizeof h, 0) != SQLITE_OK) return false;
    *write_version = h[18];
    *counter = (uint32_t{h[24]} << 24) | (uint32_t{h[25]} << 16) | (uint32_t{h[26]} << 8) | h[27];
    return true;
}

std::string uri_path(const std::string &path) {
    std::string out = "file:";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c > 0x7e) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "?immutable=1";
}

// Run body the way that costs a rollback-journal writer nothing: without
// any lock.  The round reads a connection of its own that takes no locks,
// opened afresh (it caches nothing from an earlier round), and counts only
// when no write was under way at its start and none happened during it: no
// writer holding its reserved lock and no live journal before and after,
// and the same change counter (a writer puts its journal in place before it
// touches the database, and every commit changes the counter).  Otherwise the round gives way and is run
// again.  A write-ahead log (whose readers never stop a writer), a hot
// journal (the read-only connection then fails with EFMDLOG_JOURNAL) and a
// file without a whole header yet are read with locks; a zero-length file
// is an empty log, read by no engine.
template <class Body>
int read_round(fmd_log_t *lp, Body body) {
    unsigned wv = 0;
    uint32_t c1 = 0, c2 = 0;
    lp->steps = 0;
    lp->over_budget = false;
    if (open_size(lp) == 0) {
        // No database yet (rasdaemon not started): an empty log, which no
        // engine is given, for the engine deletes the write-ahead file
        // beside a database of no pages even on a read-only connection.
        lp->src.clear();
        lp->notes.clear();
        lp->have_schema = false;
        return body();
    }
    if (writer_active(lp)) {
        // A write is under way (its journal's header may not be written
        // yet): what would be read now could not count.
        wait_for_writer(lp);
        return kGiveWay;
    }
    if (journal_active(lp)) {
        // No writer holds the log: the journal is hot, or a commit just ended.
        if (journal_active(lp) && !writer_active(lp)) return locked_round(lp, body);
        return kGiveWay;
    }
    if (!header(lp, &wv, &c1) || wv == 2) return locked_round(lp, body);
    if (journal_active(lp)) return kGiveWay;
    sqlite3 *snap = nullptr;
    int rc = sqlite3_open_v2(uri_path(lp->path).c_str(), &snap, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(snap);
        return locked_round(lp, body);
    }
    configure(lp, snap);
    for (Source &s : lp->src) s.finalize();  // statements are per connection
    lp->have_schema = false;
    sqlite3 *main = lp->db;
    lp->db = snap;
    lp->batch = kLockFreeBatch;
    int err;
    try {
        err = discover(lp);
        if (err == 0) err = check_size(lp);
        if (err == 0) err = body();
    } catch (...) {
        for (Source &s : lp->src) s.finalize();
        lp->have_schema = false;
        lp->db = main;
        sqlite3_close(snap);
        throw;
    }
    for (Source &s : lp->src) s.finalize();
    lp->have_schema = false;
    lp->db = main;
    sqlite3_close(snap);
    if (writer_active(lp)) {
        wait_for_writer(lp);
        return kGiveWay;
    }
    if (journal_active(lp) || !header(lp, &wv, &c2) || c2 != c1) return kGiveWay;
    return err;
}

// Open path into lp: stat, connection, tables.  0, or an error number.
int attach(fmd_log_t *lp) {
    struct stat sb;
    if (stat(lp->path.c_str(), &sb) != 0) {
        int e = errno;
        set_error(lp, e, lp->path);
        return e;
    }
    if (!S_ISREG(sb.st_mode)) {
        set_error(lp, EFMDLOG_NOTLOG, lp->path);
        return EFMDLOG_NOTLOG;
    }
    if (access(lp->path.c_str(), R_OK) != 0) {
        int e = errno;
        set_error(lp, e, lp->path);
        return e;
    }
    lp->dev = sb.st_dev;
    lp->ino = sb.st_ino;
    // Read-only: the engine never rolls a journal back for a reader, and so
    // never deletes the super-journal a journal names.
    int rc = sqlite3_open_v2(lp->path.c_str(), &lp->db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) return fail_rc(lp, rc);
    configure(lp, lp->db);
    sqlite3_busy_timeout(lp->db, lp->busy_ms);
    return retry_busy(lp, busy_deadline(lp->busy_ms), [&] { return read_round(lp, [] { return 0; }); });
}

// True when the path now names another file than the one lp reads.
bool replaced(const fmd_log_t *lp) {
    struct stat sb;
    if (stat(lp->path.c_str(), &sb) != 0) return false;  // gone: nothing new will come
    return sb.st_dev != lp->dev || sb.st_ino != lp->ino;
}

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string &out, const unsigned char *b, size_t len) {
    out.reserve(out.size() + len * 2);
    for (size_t k = 0; k < len; ++k) {
        out += kHex[b[k] >> 4];
        out += kHex[b[k] & 15];
    }
}

// The mark that ends a value cut to its first kValueCap bytes.
std::string cut_mark(sqlite3_int64 len) { return "[cut: " + std::to_string(len) + " bytes]"; }

// Copy the current row of st (a batch statement of s) into r; *rb its
// bytes.  Every size is checked against the caps before anything is copied
// (the engine's length limit holds them already).
void copy_row(const fmd_log_t *lp, const Source &s, sqlite3_stmt *st, Row &r, size_t *rb) {
    (void)lp;
    *rb = 0;
    if (s.own) {
        // The types of the columns, read before any value (a value read
        // may convert the column).
        bool ok = sqlite3_column_type(st, 1) == SQLITE_TEXT && sqlite3_column_type(st, 2) == SQLITE_INTEGER &&
                  sqlite3_column_type(st, 3) == SQLITE_INTEGER && sqlite3_column_type(st, 4) == SQLITE_BLOB;
        if (!ok) {
            r.malformed = true;
            return;
        }
        const unsigned char *c = sqlite3_column_text(st, 1);
        int clen = sqlite3_column_bytes(st, 1);
        const void *b = sqlite3_column_blob(st, 4);
        int blen = sqlite3_column_bytes(st, 4);
        if (clen < 0 || clen > kOwnValueCap || blen < 0 || blen > kOwnValueCap) {
            r.malformed = true;
            r.why = "longer than " + std::to_string(kOwnValueCap) + " bytes";
            return;
        }
        if (c == nullptr || std::strlen(reinterpret_cast<const char *>(c)) != static_cast<size_t>(clen)) {
            r.malformed = true;  // embedded NUL: not a class name
            return;
        }
        *rb = static_cast<size_t>(clen) + static_cast<size_t>(blen);
        r.cls.assign(reinterpret_cast<const char *>(c), static_cast<size_t>(clen));
        r.sec = static_cast<uint64_t>(sqlite3_column_int64(st, 2));
        r.nsec = static_cast<uint64_t>(sqlite3_column_int64(st, 3));
        r.time = static_cast<int64_t>(r.sec);
        if (b != nullptr && blen > 0) r.blob.assign(static_cast<const char *>(b), static_cast<size_t>(blen));
        return;
    }
    int ncol = sqlite3_column_count(st);
    r.vals.resize(static_cast<size_t>(ncol));
    *rb = static_cast<size_t>(ncol);  // a byte a column, NULL ones too
    for (int c = 0; c < ncol; ++c) {
        fmdras::Value &v = r.vals[static_cast<size_t>(c)];
        switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
            v.type = fmdras::Value::INT;
            v.i = sqlite3_column_int64(st, c);
            *rb += 8;
            break;
        case SQLITE_FLOAT: {
            v.type = fmdras::Value::TEXT;
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, c));
            v.s = buf;
            *rb += v.s.size();
            break;
        }
        case SQLITE_TEXT: {
            v.type = fmdras::Value::TEXT;
            const unsigned char *t = sqlite3_column_text(st, c);
            int len = sqlite3_column_bytes(st, c);
            if (t == nullptr || len < 0) break;
            size_t n = std::min(static_cast<size_t>(len), static_cast<size_t>(kValueCap));
            // Up to the first NUL: a pair's string ends there.
            v.s.assign(reinterpret_cast<const char *>(t), strnlen(reinterpret_cast<const char *>(t), n));
            if (static_cast<size_t>(len) > n) v.s += cut_mark(len);
            *rb += v.s.size();
            break;
        }
        case SQLITE_BLOB: {
            v.type = fmdras::Value::TEXT;
            const auto *b = static_cast<const unsigned char *>(sqlite3_column_blob(st, c));
            int len = sqlite3_column_bytes(st, c);
            if (b == nullptr || len < 0) break;
            size_t n = std::min(static_cast<size_t>(len), static_cast<size_t>(kValueCap));
            append_hex(v.s, b, n);
            if (static_cast<size_t>(len) > n) v.s += cut_mark(len);
            *rb += v.s.size();
            break;
        }
        default: break;
        }
    }
    int ts = s.tab.col[fmdras::F_TIMESTAMP];
    if (ts >= 0 && r.vals[static_cast<size_t>(ts)].type == fmdras::Value::TEXT)
        fmdras::parse_time(r.vals[static_cast<size_t>(ts)].s, &r.time);
}

// The text or blob in column col of row id, of which the engine would not
// build the whole: its first kValueCap bytes through the incremental blob
// interface, and the mark.  0, or an engine result.
int read_part(fmd_log_t *lp, const Source &s, const std::string &col, sqlite3_int64 id, bool text,
              fmdras::Value *v) {
    sqlite3_blob *bh = nullptr;
    int rc = sqlite3_blob_open(lp->db, "main", s.tab.name.c_str(), col.c_str(), id, 0, &bh);
    if (rc != SQLITE_OK) {
        sqlite3_blob_close(bh);
        return rc;
    }
    int len = sqlite3_blob_bytes(bh);
    int n = std::min(len, kValueCap);
    if (lp->text_enc != SQLITE_UTF8 && text) n &= ~1;  // whole UTF-16 units
    std::string buf(static_cast<size_t>(std::max(n, 0)), '\0');
    rc = n > 0 ? sqlite3_blob_read(bh, buf.data(), n, 0) : SQLITE_OK;
    sqlite3_blob_close(bh);
    if (rc != SQLITE_OK) return rc;
    v->type = fmdras::Value::TEXT;
    v->s.clear();
    if (!text) {
        append_hex(v->s, reinterpret_cast<const unsigned char *>(buf.data()), buf.size());
    } else if (lp->text_enc == SQLITE_UTF8) {
        v->s.assign(buf.c_str(), strnlen(buf.c_str(), buf.size()));
    } else {
        // The bytes are in the database's UTF-16: the engine converts them.
        sqlite3_stmt *st = nullptr;
        rc = sqlite3_prepare_v2(lp->db, "SELECT ?1", -1, &st, nullptr);
        FinalizeGuard fin{st};
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text64(st, 1, buf.data(), static_cast<sqlite3_uint64>(n), SQLITE_STATIC,
                                     static_cast<unsigned char>(lp->text_enc));
        if (rc == SQLITE_OK) rc = sqlite3_step(st) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(lp->db);
        if (rc != SQLITE_OK) return rc;
        const unsigned char *t = sqlite3_column_text(st, 0);
        if (t != nullptr) v->s.assign(reinterpret_cast<const char *>(t));
    }
    if (len > n) v->s += cut_mark(len);
    return SQLITE_OK;
}

// Column c of row id, of REAL affinity, whose type the engine tells only by
// building the value: the blob interface opens only a text or a blob, and
// tells its length; what it does not open is a number or NULL, and short.
// SQLITE_OK with *v, SQLITE_TOOBIG when it is a text or blob longer than
// kValueCap (whose type stays unknown), or an engine result.
int read_real_column(fmd_log_t *lp, const Source &s, size_t c, sqlite3_int64 id, fmdras::Value *v) {
    sqlite3_blob *bh = nullptr;
    int rc = sqlite3_blob_open(lp->db, "main", s.tab.name.c_str(), s.tab.columns[c].c_str(), id, 0, &bh);
    int len = rc == SQLITE_OK ? sqlite3_blob_bytes(bh) : 0;
    sqlite3_blob_close(bh);
    if ((rc & 0xff) == SQLITE_NOMEM) return rc;
    if (rc == SQLITE_OK && len > kValueCap) return SQLITE_TOOBIG;
    sqlite3_stmt *st = nullptr;
    std::string q = quoted(s.tab.columns[c]);
    rc = sqlite3_prepare_v2(lp->db, ("SELECT " + q + " FROM " + quoted(s.tab.name) + " WHERE \"id\" = ?1").c_str(), -1,
                            &st, nullptr);
    FinalizeGuard fin{st};
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_step(st) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(lp->db);
    if (rc != SQLITE_OK) return rc;
    Row one;
    Source only;
    only.tab.columns = {s.tab.columns[c]};
    only.tab.name = s.tab.name;
    fmdras::map_fields(only.tab);
    size_t rb = 0;
    copy_row(lp, only, st, one, &rb);
    *v = std::move(one.vals.at(0));
    return SQLITE_OK;
}

// The row after prev (after none: the first) of s, one of whose values is
// longer than the engine builds, read without building it: our own log's
// record is refused, rasdaemon's row has each such value cut (read_part).
// *found false when there is no such row.  0, or an error number.
int read_oversized(fmd_log_t *lp, const Source &s, bool have_prev, sqlite3_int64 prev, Row &r, size_t *rb,
                   bool *found) {
    *found = false;
    *rb = 0;
    std::string from = " FROM " + quoted(s.tab.name);
    {
        // Its id: the rowid alone, no value of the row built.
        sqlite3_stmt *st = nullptr;
        std::string sql = "SELECT \"id\"" + from + (have_prev ? " WHERE \"id\" > ?1" : "") + " ORDER BY \"id\" LIMIT 1";
        int rc = sqlite3_prepare_v2(lp->db, sql.c_str(), -1, &st, nullptr);
        FinalizeGuard fin{st};
        if (rc == SQLITE_OK && have_prev) rc = sqlite3_bind_int64(st, 1, prev);
        if (rc != SQLITE_OK) return fail_rc(lp, rc);
        rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) return fail_rc(lp, rc);
        r.id = sqlite3_column_int64(st, 0);
    }
    *found = true;
    if (s.own) {
        r.malformed = true;
        r.why = "longer than " + std::to_string(kOwnValueCap) + " bytes";
        return 0;
    }
    // The type of every column (typeof builds no value, but of a column of
    // REAL affinity, read apart), and the value of those that are numbers.
    std::string cols;
    for (size_t c = 0; c < s.tab.columns.size(); ++c) {
        std::string q = quoted(s.tab.columns[c]);
        cols += (cols.empty() ? "" : ", ") +
                (s.real[c] ? std::string("NULL, NULL")
                           : "typeof(" + q + "), CASE WHEN typeof(" + q + ") IN ('integer', 'real') THEN " + q + " END");
    }
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(lp->db, ("SELECT " + cols + from + " WHERE \"id\" = ?1").c_str(), -1, &st, nullptr);
    FinalizeGuard fin{st};
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 1, r.id);
    if (rc != SQLITE_OK) return fail_rc(lp, rc);
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
        set_error(lp, EFMDLOG_CORRUPT, s.tab.name + ": row " + std::to_string(r.id) + " is listed but not found");
        return EFMDLOG_CORRUPT;
    }
    if (rc != SQLITE_ROW) return fail_rc(lp, rc);
    r.vals.resize(s.tab.columns.size());
    for (size_t c = 0; c < s.tab.columns.size(); ++c) {
        fmdras::Value &v = r.vals[c];
        if (s.real[c]) {
            int e = read_real_column(lp, s, c, r.id, &v);
            if (e == SQLITE_TOOBIG) {
                r.malformed = true;
                r.why = printable(s.tab.columns[c]) + ": a value of REAL affinity longer than " + std::to_string(kValueCap) +
                        " bytes";
                r.vals.clear();
                *rb = 0;
                return 0;
            }
            if (e != SQLITE_OK) return fail_rc(lp, e);
            *rb += v.type == fmdras::Value::INT ? 8 : v.s.size();
            continue;
        }
        std::string type = column_text(st, static_cast<int>(2 * c));
        int vc = static_cast<int>(2 * c + 1);
        if (type == "integer") {
            v.type = fmdras::Value::INT;
            v.i = sqlite3_column_int64(st, vc);
            *rb += 8;
        } else if (type == "real") {
            v.type = fmdras::Value::TEXT;
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, vc));
            v.s = buf;
            *rb += v.s.size();
        } else if (type == "text" || type == "blob") {
            int e = read_part(lp, s, s.tab.columns[c], r.id, type == "text", &v);
            if ((e & 0xff) == SQLITE_NOMEM) return fail_rc(lp, e);
            if (e != SQLITE_OK) {
                r.malformed = true;
                r.why = printable(s.tab.columns[c]) + ": " + printable(sqlite_detail(lp->db, e));
                r.vals.clear();
                *rb = 0;
                return 0;
            }
            *rb += v.s.size();
        }
    }
    int ts = s.tab.col[fmdras::F_TIMESTAMP];
    if (ts >= 0 && r.vals[static_cast<size_t>(ts)].type == fmdras::Value::TEXT)
        fmdras::parse_time(r.vals[static_cast<size_t>(ts)].s, &r.time);
    return 0;
}

// Copy the next batch of source s into rows (after what was visited, and
// after the rows of this batch so far); *full when it was cut short and
// more may follow.  *bytes counts the batch bytes of the whole round.  A
// row with a value longer than the engine's length limit stops the batch
// statement (SQLITE_TOOBIG): it is read apart (read_oversized), and the
// statement goes on after it.
int fetch(fmd_log_t *lp, size_t si, std::vector<Row> &rows, size_t *bytes, bool *full, bool *rewound) {
    Source &s = lp->src[si];
    bool have_prev = s.visited;
    sqlite3_int64 prev = s.last_id;
    int n = 0;
    *full = false;
    // Takes row r of rb bytes into the batch: false when the batch is full.
    auto take = [&](Row &r, size_t rb) {
        if (!rows.empty() && *bytes + rb > kBatchBytes) {
            *full = true;  // this row starts the next batch
            return false;
        }
        *bytes += rb;
        have_prev = true;
        prev = r.id;
        rows.push_back(std::move(r));
        if (++n >= lp->batch) {
            *full = true;
            return false;
        }
        return true;
    };
    for (;;) {
        sqlite3_stmt *st = have_prev ? s.after : s.first;
        ResetGuard reset{st};
        sqlite3_reset(st);
        int rc = have_prev ? sqlite3_bind_int64(st, 1, prev) : SQLITE_OK;
        if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 2, lp->batch - n);
        if (rc != SQLITE_OK) return fail_rc(lp, rc);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (sqlite3_column_type(st, s.idcol) != SQLITE_INTEGER) {
                set_error(lp, EFMDLOG_CORRUPT, s.tab.name + ": an id is not an integer");
                return EFMDLOG_CORRUPT;
            }
            Row r;
            r.src = si;
            r.id = sqlite3_column_int64(st, s.idcol);
            if (have_prev && r.id <= prev) {
                set_error(lp, EFMDLOG_CORRUPT,
                          s.tab.name + ": id " + std::to_string(r.id) + " after " + std::to_string(prev));
                return EFMDLOG_CORRUPT;
            }
            size_t rb = 0;
            copy_row(lp, s, st, r, &rb);
            if (!take(r, rb)) return 0;
        }
        if ((rc & 0xff) != SQLITE_TOOBIG) {
            if (rc != SQLITE_DONE) return fail_rc(lp, rc);
            break;
        }
        sqlite3_reset(st);
        Row r;
        r.src = si;
        size_t rb = 0;
        bool found = false;
        int err = read_oversized(lp, s, have_prev, prev, r, &rb, &found);
        if (err != 0) return err;
        if (!found) return fail_rc(lp, SQLITE_TOOBIG);
        if (have_prev && r.id <= prev) {
            set_error(lp, EFMDLOG_CORRUPT, s.tab.name + ": id " + std::to_string(r.id) + " after " + std::to_string(prev));
            return EFMDLOG_CORRUPT;
        }
        if (!take(r, rb)) return 0;
    }
    if (n == 0 && s.visited) {
        // Nothing after the last id: a table whose highest id is now below
        // it was emptied or rewritten under the same name.
        ResetGuard rmax{s.max};
        sqlite3_reset(s.max);
        int rc = sqlite3_step(s.max);
        if (rc != SQLITE_ROW) return fail_rc(lp, rc);
        if (sqlite3_column_type(s.max, 0) == SQLITE_NULL ||
            (sqlite3_column_type(s.max, 0) == SQLITE_INTEGER && sqlite3_column_int64(s.max, 0) < s.last_id))
            *rewound = true;
    }
    return 0;
}

// The position past the ids every source holds now, into pos (applied by
// the caller once the round counts).
int skip_all(fmd_log_t *lp, std::vector<std::pair<bool, sqlite3_int64>> &pos) {
    pos.clear();
    for (Source &s : lp->src) {
        ResetGuard reset{s.max};
        sqlite3_reset(s.max);
        int rc = sqlite3_step(s.max);
        if (rc != SQLITE_ROW) return fail_rc(lp, rc);
        int type = sqlite3_column_type(s.max, 0);
        if (type == SQLITE_NULL) {
            pos.emplace_back(s.visited, s.last_id);
            continue;
        }
        if (type != SQLITE_INTEGER) {
            set_error(lp, EFMDLOG_CORRUPT, s.tab.name + ": an id is not an integer");
            return EFMDLOG_CORRUPT;
        }
        sqlite3_int64 m = sqlite3_column_int64(s.max, 0);
        pos.emplace_back(true, s.visited && s.last_id > m ? s.last_id : m);
    }
    return 0;
}

// The list of a rasdaemon row: "class", every column that holds a value,
// "ena" and "detector".
int ras_list(const Source &s, const Row &r, const std::string &cls, nvlist_t **out) {
    nvlist_t *raw = nullptr;
    int err = nvlist_alloc(&raw, 0, 0);
    if (err != 0) return err;
    NvlPtr nvl(raw);
    err = nvlist_add_string(raw, "class", cls.c_str());
    for (size_t c = 0; c < r.vals.size() && c < s.tab.columns.size() && err == 0; ++c) {
        if (!s.pair[c]) continue;
        const std::string &name = s.tab.columns[c];
        const fmdras::Value &v = r.vals[c];
        if (v.type == fmdras::Value::INT) err = nvlist_add_uint64(raw, name.c_str(), static_cast<uint64_t>(v.i));
        else if (v.type == fmdras::Value::TEXT) err = nvlist_add_string(raw, name.c_str(), v.s.c_str());
    }
    if (err == 0) err = nvlist_add_uint64(raw, "ena", fmdras::ena(s.tab, r.id));
    if (err == 0) err = nvlist_add_string(raw, "detector", fmdras::detector(s.tab, r.vals).c_str());
    if (err != 0) return err;
    *out = nvl.release();
    return 0;
}

// The order of the rows of one round: by time across the tables, each
// table in the order of its ids.
std::vector<size_t> merge_order(const std::vector<Row> &rows, size_t nsrc) {
    std::vector<std::vector<size_t>> per(nsrc);
    for (size_t i = 0; i < rows.size(); ++i) per[rows[i].src].push_back(i);
    std::vector<size_t> head(nsrc, 0), order;
    order.reserve(rows.size());
    while (order.size() < rows.size()) {
        size_t best = nsrc;
        for (size_t s = 0; s < nsrc; ++s) {
            if (head[s] >= per[s].size()) continue;
            if (best == nsrc || rows[per[s][head[s]]].time < rows[per[best][head[best]]].time) best = s;
        }
        order.push_back(per[best][head[best]++]);
    }
    return order;
}

// Tell the error callback, once per handle, of each table that is not a
// source (EFMDLOG_TABLE, the note as the detail).  0, or -1 when the
// callback ended the pass.
int tell_notes(fmd_log_t *lp, fmd_log_err_f *err_cb, void *arg) {
    const std::vector<std::string> notes = lp->notes;
    for (const std::string &n : notes) {
        if (!lp->noted.insert(n).second) continue;
        set_error(lp, EFMDLOG_TABLE, n);
        int stop = 0;
        try {
            stop = err_cb(lp, EFMDLOG_TABLE, arg);
        } catch (...) {
            stop = 1;
        }
        if (stop != 0) return -1;
        set_error(lp, 0, "");
    }
    return 0;
}

int pass(fmd_log_t *lp, unsigned flags, fmd_log_rec_f *rec_cb, fmd_log_err_f *err_cb, void *arg,
         unsigned long *count) {
    if (lp->db != nullptr && replaced(lp)) {
        detach(lp);
        set_error(lp, EFMDLOG_REPLACED, lp->path);
        return -1;
    }
    if (lp->db == nullptr) {
        lp->src.clear();
        if (attach(lp) != 0) {
            detach(lp);
            return -1;
        }
    }
    // A writer that holds the log longer than one busy timeout is waited
    // for, up to a bound for the whole pass.
    const auto deadline = busy_deadline(lp->busy_ms);
    if (flags & FMD_LOG_SKIP) {
        std::vector<std::pair<bool, sqlite3_int64>> pos;
        if (retry_busy(lp, deadline, [&] { return read_round(lp, [&] { return skip_all(lp, pos); }); }) != 0)
            return -1;
        for (size_t i = 0; i < lp->src.size() && i < pos.size(); ++i) {
            lp->src[i].visited = pos[i].first;
            lp->src[i].last_id = pos[i].second;
        }
        return 0;
    }

    std::vector<Row> rows;
    bool more = true;
    while (more) {
        bool rewound = false;
        int err = retry_busy(lp, deadline, [&] {
            return read_round(lp, [&] {
                rows.clear();
                more = false;
                rewound = false;
                size_t bytes = 0;
                for (size_t si = 0; si < lp->src.size(); ++si) {
                    if (si > 0 && writer_active(lp)) return kGiveWay;
                    bool full = false;
                    int e = fetch(lp, si, rows, &bytes, &full, &rewound);
                    if (e != 0) return e;
                    more = more || full;
                    if (bytes >= kBatchBytes) {
                        more = true;
                        break;
                    }
                }
                return 0;
            });
        });
        if (err != 0) return -1;
        if (rewound) {
            // Ids only grow: lower ones mean another log under the same
            // name, read from its start by the next pass.
            for (Source &s : lp->src) s.visited = false;
            set_error(lp, EFMDLOG_REPLACED, lp->path + ": ids start again");
            return -1;
        }
        if (err_cb != nullptr && tell_notes(lp, err_cb, arg) != 0) return -1;
        for (size_t i : merge_order(rows, lp->src.size())) {
            Row &r = rows[i];
            Source &s = lp->src[r.src];
            nvlist_t *raw = nullptr;
            std::string cls;
            int uerr;
            if (s.own) {
                uerr = r.malformed ? EINVAL : nvlist_unpack(r.blob.data(), r.blob.size(), &raw);
            } else if (r.malformed) {
                uerr = EINVAL;
            } else {
                cls = fmdras::record_class(s.tab, r.vals);
                uerr = ras_list(s, r, cls, &raw);
            }
            if (uerr == ENOMEM) {
                // Not visited: the next pass tries it again.
                set_error(lp, ENOMEM, s.tab.name + " record " + std::to_string(r.id));
                return -1;
            }
            NvlPtr nvl(raw);
            s.visited = true;  // whatever the callbacks say
            s.last_id = r.id;
            if (uerr != 0) {
                // The detail is there for the callback (fmd_log_errmsg).
                set_error(lp, EFMDLOG_RECORD,
                          printable(s.tab.name) + " record " + std::to_string(r.id) + (r.why.empty() ? "" : ": " + r.why));
                int stop = 0;
                if (err_cb != nullptr) {
                    try {
                        stop = err_cb(lp, EFMDLOG_RECORD, arg);
                    } catch (...) {
                        stop = 1;  // a throw ends the pass like a refusal
                    }
                }
                if (stop != 0) return -1;
                set_error(lp, 0, "");
                continue;
            }
            fmlog_rec_t rec;
            rec.fr_id = s.own ? static_cast<uint64_t>(r.id) : fmdras::ena(s.tab, r.id);
            rec.fr_nvl = nvl.get();
            rec.fr_class = s.own ? r.cls.c_str() : cls.c_str();
            rec.fr_sec = s.own ? r.sec : static_cast<uint64_t>(r.time);
            rec.fr_nsec = s.own ? r.nsec : 0;
            rec.fr_table = s.own ? nullptr : s.tab.name.c_str();
            ++*count;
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
                return -1;
            }
        }
    }
    return 0;
}

// path as an absolute name (relative ones from the current directory) in
// *out: a name that begins with '/' is never read by the engine as a URI
// ("file:...?mode=memory" would write nowhere, "?vfs=unix-none" without
// locks).  False when the current directory is not known.
bool absolute(const char *path, std::string *out) {
    if (path[0] == '/') {
        *out = path;
        return true;
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    *out = std::string(cwd) + "/" + path;
    return true;
}

// name with every byte outside printable ASCII as '?', for a message.
std::string printable(const unsigned char *name) {
    std::string out;
    for (const unsigned char *p = name; p != nullptr && *p != '\0'; ++p)
        out += *p < 0x20 || *p > 0x7e ? '?' : static_cast<char>(*p);
    return out;
}

// Whether the database open on db may take our records: it holds nothing
// yet, or our records table (with indexes on it at most) and the engine's
// own tables.  Any other table, view or trigger makes it another program's
// database: 0, EFMDLOG_PEER with the reason in *why, or an engine result
// (SQLITE_NOTADB, ...) as a negative number.
int check_writable(sqlite3 *db, std::string *why) {
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY type DESC, name", -1,
                                &st, nullptr);
    FinalizeGuard fin{st};
    if (rc != SQLITE_OK) return -rc;
    std::string foreign;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char *type = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        const unsigned char *name = sqlite3_column_text(st, 1);
        const char *tbl = reinterpret_cast<const char *>(sqlite3_column_text(st, 2));
        std::string n = printable(name);
        if (type == nullptr || name == nullptr) continue;
        if (n.rfind("sqlite_", 0) == 0) continue;  // the engine's own
        if (std::strcmp(type, "table") == 0 && n == "records") continue;
        if (std::strcmp(type, "index") == 0 && tbl != nullptr && std::strcmp(tbl, "records") == 0) continue;
        fmdras::Kind kind;
        unsigned number;
        if (std::strcmp(type, "table") == 0 && fmdras::known_table(n, 0, &kind, &number)) {
            *why = "rasdaemon's error database (table " + n + ")";
            return EFMDLOG_PEER;
        }
        if (foreign.empty()) foreign = std::string(type) + " " + n;
    }
    if (rc != SQLITE_DONE) return -rc;
    if (!foreign.empty()) {
        *why = "not our error log (" + foreign + ")";
        return EFMDLOG_PEER;
    }
    return 0;
}

// Look at an existing file before it is opened for writing, without a lock
// and without any change to it or its journal (a hot journal of another
// program's database is not ours to roll back): 0 when it may be written.
int precheck_append(const std::string &path, std::string *why) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISREG(sb.st_mode)) {
        *why = "not a regular file";
        return EFMDLOG_NOTLOG;
    }
    if (sb.st_size == 0) return 0;
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(uri_path(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    int err = rc == SQLITE_OK ? check_writable(db, why) : -rc;
    if (err < 0) {
        *why = sqlite3_errmsg(db);
        err = map_sqlite(-err);
    }
    sqlite3_close(db);
    return err;
}

// The engine's result rc of a failed append as an error number.
int append_error(int rc) {
    int m = map_sqlite(rc);
    return (m == EFMDLOG_IO || m == EFMDLOG_NOTLOG) && (rc & 0xff) != SQLITE_NOTADB ? EFMDLOG_WRITE : m;
}

int append_record(const std::string &path, const char *cls, uint64_t sec, uint64_t nsec, const char *buf,
                  size_t len, std::string *why) {
    int err = precheck_append(path, why);
    if (err != 0) return err;
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> close(db, sqlite3_close);
    if (rc == SQLITE_OK) {
        // Nothing longer than a reader reads.
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kOwnValueCap);
        sqlite3_busy_timeout(db, kWriterBusyMs);
        rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
    TxnGuard txn{db};
    if (rc == SQLITE_OK) {
        // Again under the write lock: the file may have become another
        // program's since it was looked at.
        int c = check_writable(db, why);
        if (c > 0) return c;
        if (c < 0) rc = -c;
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
    FinalizeGuard fin{st};  // st is set (or stays null) by now
    if (rc == SQLITE_OK) rc = fmd_log_bind_record(st, cls, sec, nsec, buf, len);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return 0;
    *why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return append_error(rc);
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

uint64_t fmd_log_tune_round_steps(uint64_t steps) {
    return g_round_steps.exchange(steps != 0 ? steps : kRoundSteps);
}

extern "C" {

fmd_log_t *fmd_log_open_timeout(int version, const char *path, int busy_ms, int *errp) {
    if (version != FMD_LOG_VERSION) return fail_open(nullptr, EFMDLOG_VERSION, "", errp);
    if (path == nullptr) return fail_open(nullptr, EINVAL, "", errp);
    auto *lp = new (std::nothrow) fmd_log;
    if (lp == nullptr) return fail_open(nullptr, ENOMEM, "", errp);
    try {
        // Absolute, so that a later change of directory does not make the
        // replacement check look at another file.
        lp->path = path;
        absolute(path, &lp->path);
        lp->busy_ms = busy_ms < 0 ? 0 : busy_ms;
        int err = attach(lp);
        if (err != 0) {
            std::string detail = lp->detail;
            return fail_open(lp, err, detail, errp);
        }
    } catch (...) {
        return fail_open(lp, ENOMEM, "", errp);
    }
    if (errp != nullptr) *errp = 0;
    return lp;
}

fmd_log_t *fmd_log_open(int version, const char *path, int *errp) {
    return fmd_log_open_timeout(version, path, kDefaultBusyMs, errp);
}

void fmd_log_close(fmd_log_t *lp) {
    if (lp == nullptr) return;
    detach(lp);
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

int fmd_log_ras_column(const char *table, const char *name) {
    if (table == nullptr || name == nullptr) return FMD_LOG_COL_SIGNED;
    if (std::strcmp(name, "ena") == 0) return FMD_LOG_COL_ID;
    return fmdras::register_column(table, name) ? FMD_LOG_COL_REGISTER : FMD_LOG_COL_SIGNED;
}

int fmd_log_errno(fmd_log_t *lp) { return lp != nullptr ? lp->err : EINVAL; }

int fmd_log_xiter(fmd_log_t *lp, unsigned flags, unsigned nfilters, const void *,
                  fmd_log_rec_f *rec_cb, fmd_log_err_f *err_cb, void *arg,
                  unsigned long *countp) {
    if (countp != nullptr) *countp = 0;
    if (lp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    set_error(lp, 0, "");
    if (nfilters != 0 || (rec_cb == nullptr && !(flags & FMD_LOG_SKIP))) {
        set_error(lp, EINVAL, nfilters != 0 ? "filters are not supported" : "no record callback");
        return -1;
    }
    unsigned long count = 0;
    int result;
    try {
        result = pass(lp, flags, rec_cb, err_cb, arg, &count);
    } catch (...) {
        // Only allocations of this pass throw here; a throwing callback is
        // handled where it is called.
        set_error(lp, ENOMEM, std::string());
        result = -1;
    }
    if (countp != nullptr) *countp = count;
    return result;
}

int fmd_log_append(const char *path, const char *cls, uint64_t sec, uint64_t nsec,
                   const nvlist_t *nvl) {
    if (path == nullptr || cls == nullptr || nvl == nullptr || path[0] == '\0') return EINVAL;
    char *buf = nullptr;
    size_t len = 0;
    int err = nvlist_pack(nvl, &buf, &len);
    if (err != 0) return err;
    std::string why;
    try {
        std::string abs;
        err = absolute(path, &abs) ? append_record(abs, cls, sec, nsec, buf, len, &why) : errno;
    } catch (...) {
        err = ENOMEM;
        why.clear();
    }
    std::free(buf);
    t_open_err = err;
    try {
        t_open_detail = why;
    } catch (...) {
        t_open_detail.clear();
    }
    return err;
}

}  // extern "C"
