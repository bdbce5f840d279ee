// libFuzzer target: the error-log reader on mutated logs.  Three valid logs
// are made at start (our own log, rasdaemon 0.6.8's and 0.8.x's databases,
// a few rows in several tables); an input picks one and patches its bytes:
//
//   byte 0        which log (modulo 3), and bit 7: cut the file at the
//                 place of the first patch
//   then patches  2 bytes place (scaled to the file's size), 1 byte length
//                 (1 to 32), that many bytes
//
// The patched file is opened and read twice on one handle, then skipped and
// read twice on another.  Every call must return its documented result,
// and no pass may hand out a record twice or go back to one an earlier pass
// on the same handle handed out.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fmd_log.h"

namespace {

std::string g_dir;
std::vector<std::string> g_base;  // the bytes of each valid log

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void exec(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK || sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_close(db);
}

const char *const kMcEvent =
    "CREATE TABLE IF NOT EXISTS mc_event (id INTEGER PRIMARY KEY, timestamp TEXT, err_count INTEGER, err_type TEXT, "
    "err_msg TEXT, label TEXT, mc INTEGER, top_layer INTEGER, middle_layer INTEGER, lower_layer INTEGER, address "
    "INTEGER, grain INTEGER, syndrome INTEGER, driver_detail TEXT);";
const char *const kAer =
    "CREATE TABLE IF NOT EXISTS aer_event (id INTEGER PRIMARY KEY, timestamp TEXT, dev_name TEXT, err_type TEXT, "
    "err_msg TEXT);";
const char *const kMce068 =
    "CREATE TABLE IF NOT EXISTS mce_record (id INTEGER PRIMARY KEY, timestamp TEXT, mcgcap INTEGER, mcgstatus INTEGER, "
    "status INTEGER, addr INTEGER, misc INTEGER, ip INTEGER, tsc INTEGER, walltime INTEGER, cpu INTEGER, cpuid "
    "INTEGER, apicid INTEGER, socketid INTEGER, cs INTEGER, bank INTEGER, cpuvendor INTEGER, bank_name TEXT, "
    "error_msg TEXT, mcgstatus_msg TEXT, mcistatus_msg TEXT, mcastatus_msg TEXT, user_action TEXT, mc_location TEXT);";
const char *const kRows =
    "INSERT INTO mc_event (timestamp, err_count, err_type, label, address) VALUES "
    "('2026-10-25 02:13:52 +0100', 2, 'Corrected', 'DIMM_A1', 4096), "
    "('2026-10-25 02:14:00 +0100', 1, 'Uncorrected', 'DIMM_B2', 8192); "
    "INSERT INTO aer_event (timestamp, dev_name, err_type) VALUES ('2026-10-25 02:15:00 +0100', '0000:00:1c.0', "
    "'Corrected'); "
    "INSERT INTO mce_record (timestamp, status, addr, cpu, bank) VALUES ('2026-10-25 02:13:52 +0100', "
    "-8358680908399640432, 4160, 0, 7);";

void make_bases() {
    // In memory where the system offers it: the target writes a file per input.
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm")
                                                      : std::filesystem::temp_directory_path().string();
    tmpl += "/fuzz-fmdlog-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_dir = tmpl;
    // Our own log.
    const std::string own = g_dir + "/own";
    for (int i = 0; i < 6; ++i) {
        nvlist_t *nvl = nullptr;
        nvlist_alloc(&nvl, 0, 0);
        nvlist_add_string(nvl, "class", "ereport.cpu.corvane-A.ce");
        nvlist_add_uint64(nvl, "seq", static_cast<uint64_t>(i));
        if (fmd_log_append(own.c_str(), "ereport.cpu.corvane-A.ce", 100 + static_cast<uint64_t>(i), 7, nvl) != 0)
            std::abort();
        nvlist_free(nvl);
    }
    g_base.push_back(read_file(own));
    // rasdaemon 0.6.8.
    const std::string r068 = g_dir + "/r068";
    exec(r068, std::string(kMcEvent) + kAer + kMce068 + kRows);
    g_base.push_back(read_file(r068));
    // rasdaemon 0.8.x: new columns and tables.
    const std::string r08 = g_dir + "/r08";
    exec(r08, std::string(kMcEvent) + kAer + kMce068 +
                  "ALTER TABLE mce_record ADD ppin INTEGER; ALTER TABLE mce_record ADD microcode INTEGER;"
                  "CREATE TABLE IF NOT EXISTS cxl_poison_event (id INTEGER PRIMARY KEY, timestamp TEXT, memdev TEXT, "
                  "host TEXT, serial INTEGER);"
                  "CREATE TABLE IF NOT EXISTS memory_failure_event (id INTEGER PRIMARY KEY, timestamp TEXT, pfn TEXT, "
                  "page_type TEXT, action_result TEXT);" +
                  kRows +
                  "INSERT INTO cxl_poison_event (timestamp, memdev) VALUES ('2026-10-25 02:16:00 +0100', 'mem0');"
                  "INSERT INTO memory_failure_event (timestamp, pfn) VALUES ('bad time', '0x42');");
    g_base.push_back(read_file(r08));
}

struct Seen {
    std::set<uint64_t> ids;
    bool twice = false;
};

int on_rec(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    auto *s = static_cast<Seen *>(arg);
    if (rp->fr_class == nullptr || rp->fr_nvl == nullptr) std::abort();
    if (!s->ids.insert(rp->fr_id).second) s->twice = true;
    return 0;
}

int on_err(fmd_log_t *, int, void *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    make_bases();
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::string img = g_base[data[0] % g_base.size()];
    bool cut = (data[0] & 0x80) != 0;
    size_t pos = 1;
    bool first = true;
    while (pos + 3 <= size && !img.empty()) {
        size_t at = (static_cast<size_t>(data[pos]) << 8 | data[pos + 1]) * img.size() / 65536;
        size_t len = (data[pos + 2] % 32) + 1;
        pos += 3;
        if (first && cut) img.resize(at);
        first = false;
        for (size_t i = 0; i < len && pos < size && at + i < img.size(); ++i, ++pos) img[at + i] = static_cast<char>(data[pos]);
    }
    const std::string path = g_dir + "/input";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(img.data(), static_cast<std::streamsize>(img.size()));
    }
    int err = 0;
    fmd_log_t *lp = fmd_log_open_timeout(FMD_LOG_VERSION, path.c_str(), 0, &err);
    if (lp == nullptr) {
        if (err == 0 || fmd_log_errmsg(nullptr, err) == nullptr) std::abort();
        return 0;
    }
    Seen s;
    for (int pass = 0; pass < 2; ++pass) {
        unsigned long count = 0;
        int rc = fmd_log_xiter(lp, 1, 0, nullptr, on_rec, on_err, &s, &count);
        if (rc != 0 && rc != -1) std::abort();
        if (rc != 0 && fmd_log_errno(lp) == 0) std::abort();
        if (fmd_log_errmsg(lp, fmd_log_errno(lp)) == nullptr) std::abort();
    }
    if (s.twice) std::abort();  // a record handed out twice
    fmd_log_close(lp);
    // The skip, then passes: on a damaged log a record the skip could not
    // see may still come, but none twice.
    fmd_log_t *sk = fmd_log_open_timeout(FMD_LOG_VERSION, path.c_str(), 0, &err);
    if (sk != nullptr) {
        Seen after;
        int rc = fmd_log_xiter(sk, FMD_LOG_SKIP, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (rc != 0 && fmd_log_errno(sk) == 0) std::abort();
        for (int pass = 0; pass < 2; ++pass) fmd_log_xiter(sk, 1, 0, nullptr, on_rec, on_err, &after, nullptr);
        if (after.twice) std::abort();
        fmd_log_close(sk);
    }
    return 0;
}
