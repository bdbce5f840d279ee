// ras_fixture.h - rasdaemon's error database for the tests: its schema (the
// CREATE statements of tests/data/rasdaemon), rows inserted exactly the way
// rasdaemon inserts them, and a writer in a process of its own.
#ifndef VIRADODE_TEST_RAS_FIXTURE_H
#define VIRADODE_TEST_RAS_FIXTURE_H

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "viradode_nvpair.h"

namespace rasfix {

// One column value: an integer, a text, or a blob (bytes).
struct Blob {
    std::string bytes;
};
using Val = std::variant<long long, std::string, Blob>;
using Cols = std::vector<std::pair<std::string, Val>>;

// A new directory under the system's temporary directory ($TMPDIR).
// The integer and string pairs of a record's list, integers in decimal.
inline std::map<std::string, std::string> string_pairs(const nvlist_t *nvl) {
    std::map<std::string, std::string> out;
    for (nvpair_t *p = nvlist_next_nvpair(nvl, nullptr); p; p = nvlist_next_nvpair(nvl, p)) {
        if (nvpair_type(p) == NVP_TYPE_UINT64) {
            uint64_t v = 0;
            nvpair_value_uint64(p, &v);
            out[nvpair_name(p)] = std::to_string(v);
        } else if (nvpair_type(p) == NVP_TYPE_STRING) {
            const char *s = nullptr;
            nvpair_value_string(p, &s);
            out[nvpair_name(p)] = s;
        }
    }
    return out;
}

inline std::string temp_dir(const char *prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
    return tmpl;
}

inline std::string schema_text(const std::string &file) {
    std::ifstream in(std::string(VIRADODE_SOURCE_DIR) + "/tests/data/rasdaemon/" + file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Run SQL through a connection of the test's own.
inline bool exec(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    char *msg = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) ADD_FAILURE() << (msg ? msg : "") << " in " << sql.substr(0, 200);
    sqlite3_free(msg);
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

// A database with the tables of the given schema files.
inline void create(const std::string &path, std::initializer_list<const char *> files) {
    for (const char *f : files) ASSERT_TRUE(exec(path, schema_text(f))) << f;
}

// Write bytes to path, replacing what it held.
inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void put32(std::string &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// A hot journal beside the database db, as a writer that crashed while it
// committed a transaction over several databases leaves it: the journal's
// header (no page records: rolling it back restores nothing) and, at its
// end, the name of the super-journal super, which an engine that rolls the
// journal back deletes once no child journal still names it -- whatever
// file that is.  With magic false the journal starts with other bytes than
// the journal's magic (still not zero: the engine calls it hot all the same).
inline void hot_journal_naming(const std::string &db, const std::string &super, bool magic = true) {
    static const char kMagic[8] = {'\xd9', '\xd5', '\x05', '\xf9', '\x20', '\xa1', '\x63', '\xd7'};
    std::ifstream in(db, std::ios::binary);
    unsigned char h[100] = {};
    in.read(reinterpret_cast<char *>(h), sizeof h);
    uint32_t page = (uint32_t{h[16]} << 8) | h[17];
    if (page == 1) page = 65536;
    const uint32_t pages = static_cast<uint32_t>(std::filesystem::file_size(db) / page);
    std::string j(kMagic, sizeof kMagic);
    if (!magic) j = "notmagic";
    put32(j, 0);           // page records: none
    put32(j, 0x5eed1e55);  // checksum nonce
    put32(j, pages);       // the database's size before the transaction
    put32(j, 512);         // sector size
    put32(j, page);
    j.resize(512, '\0');
    // The super-journal record: the lock page's number, the name, its
    // length and checksum (the sum of its bytes), the magic.
    put32(j, (uint32_t{1} << 30) / page + 1);
    j += super;
    uint32_t sum = 0;
    for (char c : super) sum += static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(c)));
    put32(j, static_cast<uint32_t>(super.size()));
    put32(j, sum);
    j.append(kMagic, sizeof kMagic);
    write_file(db + "-journal", j);
}

// rasdaemon's writer: one connection opened as it opens it (read-write,
// create, full mutex, no busy timeout), one self-committing INSERT per
// event of the form "INSERT INTO t (id, c...) VALUES (NULL, ?, ...)",
// stepped once and reset; an insert that fails is dropped.
class Writer {
public:
    explicit Writer(const std::string &path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr);
    }
    ~Writer() { sqlite3_close(db_); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // SQLITE_DONE when the row went in.
    int insert(const std::string &table, const Cols &cols) {
        std::string sql = "INSERT INTO " + table + " (id";
        for (auto &c : cols) sql += ", " + c.first;
        sql += ") VALUES ( NULL";
        for (size_t i = 0; i < cols.size(); ++i) sql += ", ?";
        sql += ")";
        sqlite3_stmt *st = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
        if (rc != SQLITE_OK) return rc;
        for (size_t i = 0; i < cols.size(); ++i) {
            int pos = static_cast<int>(i) + 1;
            const Val &v = cols[i].second;
            if (auto *n = std::get_if<long long>(&v)) sqlite3_bind_int64(st, pos, *n);
            else if (auto *s = std::get_if<std::string>(&v)) sqlite3_bind_text(st, pos, s->c_str(), -1, SQLITE_TRANSIENT);
            else {
                const Blob &b = std::get<Blob>(v);
                sqlite3_bind_blob(st, pos, b.bytes.data(), static_cast<int>(b.bytes.size()), SQLITE_TRANSIENT);
            }
        }
        rc = sqlite3_step(st);
        sqlite3_reset(st);
        sqlite3_finalize(st);
        return rc;
    }

private:
    sqlite3 *db_ = nullptr;
};

// Rows as rasdaemon writes them for one memory error seen by EDAC and as
// a machine check, and for other kinds.
inline Cols mc_event(const std::string &ts, const std::string &type, long long count, const std::string &label,
                     long long address) {
    return {{"timestamp", ts},         {"err_count", count}, {"err_type", type},
            {"err_msg", std::string("memory read error")}, {"label", label},
            {"mc", 0LL},               {"top_layer", 0LL},   {"middle_layer", 1LL},
            {"lower_layer", -1LL},     {"address", address}, {"grain", 64LL},
            {"syndrome", 0LL},         {"driver_detail", std::string("")}};
}

inline Cols mce_record(const std::string &ts, unsigned long long status, long long addr, long long cpu,
                       long long bank) {
    return {{"timestamp", ts},
            {"mcgcap", 0x1000c14LL},
            {"mcgstatus", 0LL},
            {"status", static_cast<long long>(status)},  // 2^63 and above: negative
            {"addr", addr},
            {"misc", 0x200000c000031086LL},
            {"ip", 0LL},
            {"tsc", 0LL},
            {"walltime", 1761354832LL},
            {"cpu", cpu},
            {"cpuid", 0x50654LL},
            {"apicid", 0LL},
            {"socketid", 0LL},
            {"cs", 0LL},
            {"bank", bank},
            {"cpuvendor", 0LL},
            {"bank_name", std::string("IMC")},
            {"error_msg", std::string("memory read error")},
            {"mcgstatus_msg", std::string("")},
            {"mcistatus_msg", std::string("Corrected_error")},
            {"mcastatus_msg", std::string("")},
            {"user_action", std::string("")},
            {"mc_location", std::string("")}};
}

// A writer in a process of its own, driven through a pipe: each request is
// one row ("table\tcolumn=i:123\tcolumn=t:text..."), each answer the
// sqlite3_step result.  Start it before the test makes any thread.
class WriterProcess {
public:
    explicit WriterProcess(const std::string &path) {
        int req[2], ans[2];
        if (pipe(req) != 0 || pipe(ans) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(req[1]);
            close(ans[0]);
            serve(path, req[0], ans[1]);
            _exit(0);
        }
        close(req[0]);
        close(ans[1]);
        req_ = fdopen(req[1], "w");
        ans_ = fdopen(ans[0], "r");
    }
    ~WriterProcess() {
        if (req_ != nullptr) std::fclose(req_);
        if (ans_ != nullptr) std::fclose(ans_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    WriterProcess(const WriterProcess &) = delete;
    WriterProcess &operator=(const WriterProcess &) = delete;

    // The result of rasdaemon's step for this row (SQLITE_DONE: stored).
    int insert(const std::string &table, const Cols &cols) {
        std::string line = table;
        for (auto &[name, v] : cols) {
            line += "\t" + name + "=";
            if (auto *n = std::get_if<long long>(&v)) line += "i:" + std::to_string(*n);
            else if (auto *s = std::get_if<std::string>(&v)) line += "t:" + *s;
            else line += "b:" + std::get<Blob>(v).bytes;
        }
        std::fprintf(req_, "%s\n", line.c_str());
        std::fflush(req_);
        int rc = -1;
        if (std::fscanf(ans_, "%d", &rc) != 1) return -1;
        return rc;
    }

private:
    static void serve(const std::string &path, int in_fd, int out_fd) {
        FILE *in = fdopen(in_fd, "r");
        FILE *out = fdopen(out_fd, "w");
        Writer w(path);
        char buf[8192];
        while (std::fgets(buf, sizeof buf, in) != nullptr) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            std::vector<std::string> parts;
            size_t pos = 0;
            for (size_t tab; (tab = line.find('\t', pos)) != std::string::npos; pos = tab + 1)
                parts.push_back(line.substr(pos, tab - pos));
            parts.push_back(line.substr(pos));
            Cols cols;
            for (size_t i = 1; i < parts.size(); ++i) {
                size_t eq = parts[i].find('=');
                std::string name = parts[i].substr(0, eq), v = parts[i].substr(eq + 3);
                char kind = parts[i][eq + 1];
                if (kind == 'i') cols.emplace_back(name, std::stoll(v));
                else if (kind == 't') cols.emplace_back(name, v);
                else cols.emplace_back(name, Blob{v});
            }
            std::fprintf(out, "%d\n", w.insert(parts[0], cols));
            std::fflush(out);
        }
    }

    pid_t pid_ = -1;
    FILE *req_ = nullptr;
    FILE *ans_ = nullptr;
};

}  // namespace rasfix

#endif
