// Memory-error event collection from the fault manager's error log: the
// first snapshot of a log and the next one after a few rows were added, for
// rasdaemon's database with many memory events and with a million rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "eccinfo_fma.h"
#include "sim_fm.h"
#include "sim_host.h"
#include "viradode.h"

namespace {

constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS mc_event (id INTEGER PRIMARY KEY, timestamp TEXT, err_count INTEGER, err_type TEXT, "
    "err_msg TEXT, label TEXT, mc INTEGER, top_layer INTEGER, middle_layer INTEGER, lower_layer INTEGER, address "
    "INTEGER, grain INTEGER, syndrome INTEGER, driver_detail TEXT);"
    "CREATE TABLE IF NOT EXISTS aer_event (id INTEGER PRIMARY KEY, timestamp TEXT, dev_name TEXT, err_type TEXT, "
    "err_msg TEXT);";

// rows rows, of which mem are memory errors (mc_event), the rest PCIe.
std::string make_db(long rows, long mem) {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("bench-fma-" + std::to_string(getpid()) + "-" + std::to_string(rows) + ".db"))
                           .string();
    std::filesystem::remove(path);
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *mc = nullptr, *aer = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO mc_event (id, timestamp, err_count, err_type, label, address) VALUES "
                       "(NULL, ?1, 1, 'Corrected', ?2, ?3)",
                       -1, &mc, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO aer_event (id, timestamp, dev_name, err_type) VALUES "
                       "(NULL, ?1, '0000:00:1c.0', 'Corrected')",
                       -1, &aer, nullptr);
    for (long i = 0; i < rows; ++i) {
        char ts[40];
        std::snprintf(ts, sizeof ts, "2026-10-25 %02ld:%02ld:%02ld +0100", (i / 3600) % 24, (i / 60) % 60, i % 60);
        sqlite3_stmt *st = i % (rows / mem) == 0 ? mc : aer;
        sqlite3_bind_text(st, 1, ts, -1, SQLITE_TRANSIENT);
        if (st == mc) {
            std::string label = "DIMM_" + std::to_string(i % 16);
            sqlite3_bind_text(st, 2, label.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 3, i * 4096);
        }
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(mc);
    sqlite3_finalize(aer);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
}

void add_rows(const std::string &path, int n) {
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    for (int i = 0; i < n; ++i)
        sqlite3_exec(db,
                     "INSERT INTO mc_event (timestamp, err_count, err_type, label, address) VALUES "
                     "('2026-10-25 23:59:59 +0100', 1, 'Corrected', 'DIMM_9', 1)",
                     nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// First: a snapshot of a log not read before.  Next: a snapshot after a
// snapshot, with one row added between them.
void collect(benchmark::State &state, bool first) {
    const long rows = state.range(0), mem = state.range(1);
    const std::string path = make_db(rows, mem);
    // One host for the process: the log library is loaded once.
    static vhost::SimHostScope host;
    host->kernel.set_machine("qor4u");
    host->kernel.set_release("5.9");
    vhost::sim_fm_install(*host, FMDLOG_LIB, path);
    reset_fma_collection();
    if (!first) kro_free_ecc_info(kro_get_ecc_info());  // the log read once already
    long total = 0;
    for (auto _ : state) {
        if (first) {
            reset_fma_collection();
        } else {
            state.PauseTiming();
            add_rows(path, 1);
            state.ResumeTiming();
        }
        kro_ecc_info_t *info = kro_get_ecc_info();
        if (info == nullptr) {
            state.SkipWithError("no snapshot");
            break;
        }
        total = info->ei_total;
        kro_free_ecc_info(info);
    }
    state.counters["events"] = static_cast<double>(total);
    std::filesystem::remove(path);
}

void BM_CollectFirst(benchmark::State &state) { collect(state, true); }
void BM_CollectNext(benchmark::State &state) { collect(state, false); }

}  // namespace

BENCHMARK(BM_CollectFirst)->Args({40000, 40000})->Args({1000000, 100})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectNext)->Args({40000, 40000})->Args({1000000, 100})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
