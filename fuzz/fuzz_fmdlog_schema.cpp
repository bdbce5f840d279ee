// libFuzzer target: the error-log reader on whole databases whose schema an
// input makes: tables named as rasdaemon's (or our own "records") or not,
// ordinary with every kind of id (the rowid, a plain column, INT PRIMARY
// KEY, a DESC key, no rowid), virtual (FTS5, FTS4, R-Tree) or views; columns
// of odd declared types, generated ones (virtual or stored) whose
// expressions would cost gigabytes or fail; plain, unique, partial and
// expression indexes; rows of every type, values longer than the reader's
// cap; then, optionally, bytes of the file patched.  (fuzz_fmdlog mutates
// the bytes of valid logs; this one their schemas.)
//
// The input, a byte at a time (0 once it is used up):
//
//   flags         bit 0 write-ahead mode, bit 1 UTF-16 text
//   tables        1 + n % 4, each:
//     name        kNames[n % ...]
//     kind        kKinds[n % ...]
//     columns     n % 8, each: name kColumns[n % ...], type kTypes[n % 8],
//                 a byte g: bit 7 generated, as kExprs[g % ...], bit 6 stored
//     indexes     n % 3, each: a byte (kind), a byte (column)
//     rows        n % 6, each column a tag byte (kValues) and its bytes
//   patches       to the end: 2 bytes place (scaled to the file's size), 1
//                 byte length (1 to 32), that many bytes
//
// The database is read twice on one handle, skipped and read on another.
// Every call must return its documented result, no record may come twice,
// and the reader must keep its rule: every file in the log's directory
// stays as it was (but a write-ahead log's index and log, which the engine
// keeps for every connection), the engine's memory stays bounded, no value
// handed out is longer than the cap and its mark.  A database no patch
// touched is a valid one (the builder puts in only CREATE statements the
// engine takes, and keeps every row's fields in their columns): its open
// fails only when no table is a source, and every pass succeeds (a
// generated column computed, which fails or passes the length limit, or a
// long value built, fails it).
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fmd_log.h"

namespace {

constexpr size_t kCap = 65536;          // the reader's cap of a value
constexpr size_t kMark = 40;            // "[cut: N bytes]" and more
constexpr size_t kInputBytes = 2 << 20;  // values of one input, in all
constexpr sqlite3_int64 kEngineBound = 64 << 20;

const char *const kNames[] = {"mc_event",   "mce_record",       "aer_event", "extlog_event", "records",
                              "mc_event",   "cxl_poison_event", "cxl_x_event", "other_program", "arm_event"};
enum Kind { ROWID, ROWID_CONSTRAINT, PLAIN_ID, INT_PK, DESC_PK, NO_ROWID, FTS5, FTS4, RTREE, VIEW, KIND_COUNT };
const Kind kKinds[] = {ROWID, ROWID, ROWID, ROWID_CONSTRAINT, PLAIN_ID, INT_PK, DESC_PK,
                       NO_ROWID, FTS5, FTS4, RTREE, VIEW};
const char *const kColumns[] = {"timestamp", "err_type", "err_count", "label",   "status", "severity",
                                "cper_data", "err_msg",  "class",     "sec",     "nsec",   "nvl",
                                "detector",  "ena",      "fru_text",  "address", "memdev", "x"};
const char *const kTypes[] = {"INTEGER", "TEXT", "BLOB", "REAL", "", "ANY", "VARCHAR(9)", "NUMERIC"};
const char *const kExprs[] = {
    "zeroblob(999999999)",
    "printf('%.*c', 999999999, 'x')",
    "replace(replace(replace(printf('%.*c', 5000, 'x'), 'x', 'xxxxxxxxxx'), 'x', 'xxxxxxxxxx'), 'x', 'xxxxxxxxxx')",
    "abs(-9223372036854775807 - 1)",
    "randomblob(70000)",
    "id * 2",
    "1 / 0",
    "length(CAST(id AS TEXT))",
};

std::string g_dir;

struct In {
    const uint8_t *p;
    size_t n;
    uint8_t next() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

std::string ident(const std::string &s) { return "\"" + s + "\""; }

struct Builder {
    sqlite3 *db = nullptr;
    size_t budget = kInputBytes;
    bool exec(const std::string &sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
};

// A packed list for our own log's nvl column.
std::string packed_list(uint8_t seed) {
    nvlist_t *nvl = nullptr;
    if (nvlist_alloc(&nvl, 0, 0) != 0) return "";
    nvlist_add_string(nvl, "class", "ereport.cpu.corvane-A.ce");
    nvlist_add_uint64(nvl, "seq", seed);
    char *buf = nullptr;
    size_t len = 0;
    std::string out;
    if (nvlist_pack(nvl, &buf, &len) == 0) out.assign(buf, len);
    std::free(buf);
    nvlist_free(nvl);
    return out;
}

// Bind one value of the input to parameter pos.
void bind_value(Builder &b, sqlite3_stmt *st, int pos, In &in, int row) {
    uint8_t tag = in.next();
    auto text = [&](size_t len, char fill) {
        len = std::min(len, b.budget);
        b.budget -= len;
        std::string s(len, fill);
        for (size_t i = 0; i < s.size(); i += 997) s[i] = static_cast<char>('a' + i % 26);
        return s;
    };
    switch (tag % 12) {
    case 0: sqlite3_bind_null(st, pos); break;
    case 1: sqlite3_bind_int64(st, pos, in.next()); break;
    case 2: sqlite3_bind_int64(st, pos, (in.next() & 1) ? INT64_MIN : INT64_MAX); break;
    case 3: sqlite3_bind_double(st, pos, in.next() / 3.0); break;
    case 4: sqlite3_bind_text(st, pos, "2026-10-25 02:13:52 +0100", -1, SQLITE_STATIC); break;
    case 5: {
        std::string s = text(in.next() % 16, 'c');
        sqlite3_bind_text(st, pos, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
    }
    case 6: {
        // Up to 256 KiB: around and beyond the cap.
        size_t len = (static_cast<size_t>(in.next()) + 1) * 1024 - (in.next() & 1);
        std::string s = text(len, 'l');
        sqlite3_bind_text(st, pos, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
    }
    case 7: {
        std::string s = text(in.next() % 16, '\x01');
        sqlite3_bind_blob(st, pos, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
    }
    case 8: {
        size_t len = (static_cast<size_t>(in.next()) + 1) * 1024 + (in.next() & 1);
        std::string s = text(len, '\xb7');
        sqlite3_bind_blob(st, pos, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
    }
    case 9: sqlite3_bind_text(st, pos, "Corr\0ected", 10, SQLITE_STATIC); break;
    case 10: {
        std::string s = packed_list(static_cast<uint8_t>(row));
        sqlite3_bind_blob(st, pos, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
    }
    default: sqlite3_bind_text(st, pos, (tag & 0x10) ? "Corrected" : "Uncorrected", -1, SQLITE_STATIC); break;
    }
}

void make_table(Builder &b, In &in) {
    const std::string name = kNames[in.next() % std::size(kNames)];
    const Kind kind = kKinds[in.next() % std::size(kKinds)];
    struct Col {
        std::string name, decl;
        bool generated, stored;
    };
    std::vector<Col> cols;
    size_t ncol = in.next() % 8;
    for (size_t i = 0; i < ncol; ++i) {
        std::string cn = kColumns[in.next() % std::size(kColumns)];
        std::string type = kTypes[in.next() % 8];
        uint8_t g = in.next();
        bool gen = (g & 0x80) != 0;
        std::string decl = ident(cn) + " " + type;
        if (gen) decl += std::string(" AS (") + kExprs[g % std::size(kExprs)] + ")" + ((g & 0x40) ? " STORED" : "");
        cols.push_back({cn, decl, gen, gen && (g & 0x40) != 0});
    }
    // The writer would compute generated columns as it inserts (and printf
    // with a huge width takes seconds whatever the length limit): the
    // table is made without them, and they are put into its CREATE
    // statement once the rows are in, as one who makes such a file may do.
    // A stored generated column takes a field of the record: it goes last,
    // so that the rows' fields keep their columns.
    std::string list, plain, stored;
    for (const Col &c : cols) {
        if (c.stored) stored += ", " + c.decl;
        else list += ", " + c.decl;
        if (!c.generated) plain += ", " + c.decl;
    }
    list += stored;
    std::string q = ident(name);
    auto create = [&](const std::string &l) -> std::string {
        switch (kind) {
        case ROWID: return "CREATE TABLE " + q + " (id INTEGER PRIMARY KEY" + l + ")";
        case ROWID_CONSTRAINT: return "CREATE TABLE " + q + " (id INTEGER" + l + ", PRIMARY KEY (id))";
        case PLAIN_ID: return "CREATE TABLE " + q + " (id INTEGER" + l + ")";
        case INT_PK: return "CREATE TABLE " + q + " (id INT PRIMARY KEY" + l + ")";
        case DESC_PK: return "CREATE TABLE " + q + " (id INTEGER PRIMARY KEY DESC" + l + ")";
        case NO_ROWID: return "CREATE TABLE " + q + " (id INTEGER PRIMARY KEY" + l + ") WITHOUT ROWID";
        default: return "";
        }
    };
    const bool ordinary = kind <= NO_ROWID;
    bool made = false;  // the table is this one (not one of the name before)
    switch (kind) {
    case FTS5:
    case FTS4: {
        std::string names = "id";
        for (const Col &c : cols) names += ", " + ident(c.name);
        b.exec("CREATE VIRTUAL TABLE " + q + " USING " + (kind == FTS5 ? "fts5(" : "fts4(") + names + ")");
        break;
    }
    case RTREE: b.exec("CREATE VIRTUAL TABLE " + q + " USING rtree(id, x0, x1)"); break;
    case VIEW: b.exec("CREATE VIEW " + q + " AS SELECT 1 AS id, '2026-10-25 02:13:52 +0100' AS timestamp"); break;
    default: made = b.exec(create(plain)); break;
    }
    size_t nidx = in.next() % 3;
    for (size_t i = 0; i < nidx; ++i) {
        uint8_t k = in.next();
        std::string c = cols.empty() ? "id" : ident(cols[in.next() % cols.size()].name);
        std::string iname = ident(name + "_i" + std::to_string(i));
        switch (k % 4) {
        case 0: b.exec("CREATE INDEX " + iname + " ON " + q + " (" + c + ")"); break;
        case 1: b.exec("CREATE UNIQUE INDEX " + iname + " ON " + q + " (" + c + ", id)"); break;
        case 2: b.exec("CREATE INDEX " + iname + " ON " + q + " (" + c + ") WHERE " + c + " > 0"); break;
        default: b.exec("CREATE INDEX " + iname + " ON " + q + " (length(" + c + "), id DESC)"); break;
        }
    }
    size_t nrows = in.next() % 6;
    if (kind == VIEW) return;
    std::vector<std::string> names;
    if (kind == RTREE) {
        names = {"id", "x0", "x1"};
    } else {
        if (kind == PLAIN_ID || kind == INT_PK || kind == NO_ROWID || kind == FTS4 || kind == FTS5) names.push_back("id");
        for (const Col &c : cols)
            if (!c.generated) names.push_back(ident(c.name));
    }
    std::string sql = "INSERT INTO " + q + " (";
    std::string marks;
    for (size_t i = 0; i < names.size(); ++i) {
        sql += (i ? ", " : "") + names[i];
        marks += i ? ", ?" : "?";
    }
    sql = names.empty() ? "INSERT INTO " + q + " DEFAULT VALUES" : sql + ") VALUES (" + marks + ")";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(b.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return;
    for (size_t r = 0; r < nrows; ++r) {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        for (size_t i = 0; i < names.size(); ++i) {
            int pos = static_cast<int>(i) + 1;
            if (names[i] == "id") {
                uint8_t id = in.next();
                sqlite3_bind_int64(st, pos, (id & 0x80) ? static_cast<sqlite3_int64>(r) : id % 8);
            } else if (kind == RTREE) {
                sqlite3_bind_int64(st, pos, in.next());
            } else {
                bind_value(b, st, pos, in, static_cast<int>(r));
            }
        }
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    // Only a statement the engine takes (a scratch database tries it): the
    // database stays a valid one.
    bool takes = false;
    if (made && ordinary && list != plain) {
        sqlite3 *scratch = nullptr;
        takes = sqlite3_open(":memory:", &scratch) == SQLITE_OK &&
                sqlite3_exec(scratch, create(list).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(scratch);
    }
    if (takes) {
        sqlite3_stmt *up = nullptr;
        b.exec("PRAGMA writable_schema = ON");
        if (sqlite3_prepare_v2(b.db, "UPDATE sqlite_schema SET sql = ?1 WHERE type = 'table' AND name = ?2", -1, &up,
                               nullptr) == SQLITE_OK) {
            const std::string full = create(list);
            sqlite3_bind_text(up, 1, full.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(up, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(up);
        }
        sqlite3_finalize(up);
        b.exec("PRAGMA writable_schema = OFF");
    }
}

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The files of the directory and their bytes (a write-ahead log's own
// files left out when the log is in that mode).
std::map<std::string, std::string> files(bool wal) {
    std::map<std::string, std::string> out;
    for (auto &e : std::filesystem::directory_iterator(g_dir)) {
        std::string n = e.path().filename().string();
        if (wal && (n.size() > 4 && (n.compare(n.size() - 4, 4, "-wal") == 0 || n.compare(n.size() - 4, 4, "-shm") == 0)))
            continue;
        out[n] = read_all(e.path().string());
    }
    return out;
}

struct Seen {
    std::set<uint64_t> ids;
    bool twice = false;
};

int on_rec(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    auto *s = static_cast<Seen *>(arg);
    if (rp->fr_class == nullptr || rp->fr_nvl == nullptr) std::abort();
    if (!s->ids.insert(rp->fr_id).second) s->twice = true;
    for (nvpair_t *p = nvlist_next_nvpair(rp->fr_nvl, nullptr); p; p = nvlist_next_nvpair(rp->fr_nvl, p)) {
        const char *v = nullptr;
        // Blobs are hex: twice the cap, and the mark.
        if (nvpair_type(p) == NVP_TYPE_STRING && nvpair_value_string(p, &v) == 0 && std::strlen(v) > 2 * kCap + kMark &&
            std::strcmp(nvpair_name(p), "detector") != 0)
            std::abort();  // a value longer than the reader takes
    }
    return 0;
}

int on_err(fmd_log_t *lp, int err, void *) {
    if (err != EFMDLOG_RECORD && err != EFMDLOG_TABLE) std::abort();
    if (fmd_log_errmsg(lp, err) == nullptr) std::abort();
    return 0;
}

bool g_valid = false;  // the database is as the builder made it

void check_failure(fmd_log_t *lp, int rc) {
    if (rc != 0 && g_valid) std::abort();  // a valid log read with a failure
    if (rc != 0 && rc != -1) std::abort();
    if (rc != 0 && fmd_log_errno(lp) == 0) std::abort();
    if (fmd_log_errmsg(lp, fmd_log_errno(lp)) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm")
                                                      : std::filesystem::temp_directory_path().string();
    tmpl += "/fuzz-fmdlog-schema-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_dir = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(g_dir)) std::filesystem::remove(e.path(), ec);
    const std::string path = g_dir + "/ras-mc_event.db";
    In in{data, size};
    uint8_t flags = in.next();
    {
        Builder b;
        if (sqlite3_open(path.c_str(), &b.db) != SQLITE_OK) std::abort();
        // The writer builds nothing large: a stored generated column that
        // would is refused with its row.
        sqlite3_limit(b.db, SQLITE_LIMIT_LENGTH, 4 << 20);
        if (flags & 2) b.exec("PRAGMA encoding = 'UTF-16le'");
        if (flags & 1) b.exec("PRAGMA journal_mode = WAL");
        b.exec("BEGIN");
        size_t ntables = 1 + in.next() % 4;
        for (size_t t = 0; t < ntables; ++t) make_table(b, in);
        b.exec("COMMIT");
        sqlite3_close(b.db);
    }
    // Patches, as fuzz_fmdlog makes them.
    const bool patched = in.n >= 3;
    if (patched) {
        std::string img = read_all(path);
        while (in.n >= 3 && !img.empty()) {
            size_t at = (static_cast<size_t>(in.next()) << 8 | in.next()) * img.size() / 65536;
            size_t len = in.next() % 32 + 1;
            for (size_t i = 0; i < len && in.n > 0 && at + i < img.size(); ++i) img[at + i] = static_cast<char>(in.next());
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(img.data(), static_cast<std::streamsize>(img.size()));
    }
    unsigned char hdr[20] = {};
    {
        std::ifstream f(path, std::ios::binary);
        f.read(reinterpret_cast<char *>(hdr), sizeof hdr);
    }
    const bool wal = hdr[18] == 2 || hdr[19] == 2 || (flags & 1);
    const auto before = files(wal);

    g_valid = !patched;
    sqlite3_memory_highwater(1);
    int err = 0;
    fmd_log_t *lp = fmd_log_open_timeout(FMD_LOG_VERSION, path.c_str(), 0, &err);
    if (lp == nullptr) {
        if (err == 0 || fmd_log_errmsg(nullptr, err) == nullptr) std::abort();
        if (g_valid && err != EFMDLOG_NOTLOG) std::abort();
    } else {
        Seen s;
        for (int pass = 0; pass < 2; ++pass) check_failure(lp, fmd_log_xiter(lp, 1, 0, nullptr, on_rec, on_err, &s, nullptr));
        if (s.twice) std::abort();  // a record handed out twice
        fmd_log_close(lp);
        fmd_log_t *sk = fmd_log_open_timeout(FMD_LOG_VERSION, path.c_str(), 0, &err);
        if (sk != nullptr) {
            Seen after;
            check_failure(sk, fmd_log_xiter(sk, FMD_LOG_SKIP, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
            check_failure(sk, fmd_log_xiter(sk, 1, 0, nullptr, on_rec, on_err, &after, nullptr));
            if (after.twice) std::abort();
            fmd_log_close(sk);
        }
    }
    if (sqlite3_memory_highwater(0) > kEngineBound) std::abort();  // the engine built something large
    if (files(wal) != before) std::abort();  // a reader changed a file beside the log
    return 0;
}
