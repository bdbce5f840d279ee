// Resident memory over many register-and-shutdown cycles of one monitor on
// the simulated host (virtual time, so shutdowns do not wait in real time).
// A monitor record and its key copies stay after shutdown (ids are never
// reused); its compiled keys must not.
//
//   cycles [CYCLES] [KEYWORDS [FILE]]
//
// default 10000 cycles; the registration is timed with KEYWORDS keywords
// (default 1000), read from FILE (one a line) where given.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "errmon_int.h"
#include "errmon_keyindex.h"
#include "sim_host.h"
#include "viradode.h"

namespace {

long rss_kb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void on_event(em_event_t *) {}

}  // namespace

int main(int argc, char **argv) {
    long cycles = argc > 1 ? std::atol(argv[1]) : 10000;
    int nkeys = argc > 2 ? std::atoi(argv[2]) : 1000;
    vhost::SimHostScope host;
    host->set_path_present("/usr/lib/fm/fmd/fmd", false);

    // Register and shut down a monitor of three keys, threads and all.
    long base = 0;
    size_t base_bytes = 0;
    long base_allocs = 0;
    auto start = std::chrono::steady_clock::now();
    for (long c = 0; c < cycles; ++c) {
        int id = kro_reg_err_monitor(KRO_EM_GEN, on_event, KRO_EM_OPT_KEYWORD, "hardware error", KRO_EM_OPT_KEYWORD,
                                     "mce:", KRO_EM_OPT_REGEX_KEY, "EDAC MC[0-9]+: [0-9]+ [CU]E", KRO_EM_OPT_END);
        if (id < 0) return 1;
        kro_em_shutdown(id);
        if (c == 99) {
            base = rss_kb();
            base_bytes = host->live_bytes();
            base_allocs = host->live_allocs();
        }
    }
    host->wait_threads_done();
    long end = rss_kb();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld register/shutdown cycles: resident %ld KB after 100, %ld KB after all: growth %ld KB "
                "(%.2f KB a cycle, %.1f s)\n",
                cycles, base, end, end - base, static_cast<double>(end - base) / static_cast<double>(cycles - 100),
                secs);
    std::printf("  held by the library through the host: %ld allocations, %zu bytes more (records and key copies)\n",
                host->live_allocs() - base_allocs, host->live_bytes() - base_bytes);

    // Compiling the keys of a monitor of nkeys keywords and one expression.
    std::vector<std::string> words;
    if (argc > 3) {
        std::ifstream f(argv[3]);
        std::string l;
        while (static_cast<int>(words.size()) < nkeys && std::getline(f, l)) words.push_back(l);
        nkeys = static_cast<int>(words.size());
    }
    for (int i = static_cast<int>(words.size()); i < nkeys; ++i) words.push_back("keyword number " + std::to_string(i));
    ArrayOptions::List opts;
    for (auto &w : words) opts.emplace_back(KRO_EM_OPT_KEYWORD, w);
    opts.emplace_back(KRO_EM_OPT_REGEX_KEY, "EDAC MC[0-9]+: [0-9]+ [CU]E");
    constexpr int kBuilds = 20;
    double best_ms = 1e9;
    for (int i = 0; i < kBuilds; ++i) {
        ArrayOptions src(opts);
        auto t0 = std::chrono::steady_clock::now();
        uopts_t *uo = em_build_monitor(KRO_EM_GEN, on_event, src);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (uo == nullptr) return 1;
        em_free_monitor(uo);
        if (ms < best_ms) best_ms = ms;
    }
    std::printf("registration of %d keys (keywords and one expression): %.1f ms (best of %d)\n", nkeys + 1, best_ms,
                kBuilds);
    // The engine's memory for as many keywords, and for one.
    for (size_t n : {size_t{1}, static_cast<size_t>(nkeys)}) {
        ArrayOptions::List some(opts.begin(), opts.begin() + static_cast<long>(n));
        ArrayOptions src(some);
        uopts_t *uo = em_build_monitor(KRO_EM_GEN, on_event, src);
        if (uo == nullptr) return 1;
        size_t text = 0;
        for (size_t i = 0; i < n; ++i) text += some[i].second.size();
        std::printf("  %zu keywords (%zu bytes of text): %zu bytes of database and scratch\n", n, text,
                    em_keyindex_stats(uo->uo_keyindex).engine_bytes);
        em_free_monitor(uo);
    }

    return 0;
}
