// Benchmarks: the cost per console message of matching (compiled keys and
// the plain matchers side by side), loading a large configuration file, the
// delivery of a kernel log line to its callback, and an idle monitor.
//
//   viradode_bench --data=DIR [benchmark options]
//
// DIR holds what gen_corpus.py writes (corpus.log, keywords-K.txt,
// regex-R.txt, groups-G.conf).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ecc_kernels.h"
#include "errmon_int.h"
#include "sim_host.h"
#include "host.h"
#include "viradode.h"

namespace {

// main replaces this from --data= before the benchmarks run; corpus() reads it only once, so a
// later change would not reach the corpus.
std::string g_data = "bench-data";
constexpr size_t kSample = 200000;  // corpus lines cycled through

// Cuts every line, key or message, to 1024 bytes. A file that cannot be opened gives an empty
// list, which callers see as no corpus or no keys. The size test comes first, so no line beyond
// max is read.
std::vector<std::string> read_lines(const std::string &path, size_t max = SIZE_MAX) {
    std::vector<std::string> out;
    std::ifstream f(path);
    std::string l;
    while (out.size() < max && std::getline(f, l)) out.push_back(l.substr(0, 1024));
    return out;
}

// Loaded on first use and then shared by all benchmarks, so the reading falls outside their timed
// loops as long as they call it beforehand.
const std::vector<std::string> &corpus() {
    static std::vector<std::string> lines = read_lines(g_data + "/corpus.log", kSample);
    return lines;
}

using Options = ArrayOptions::List;

// Reset before each count and read straight after the last message, which relies on the matcher
// running the callback before it returns.
unsigned long long g_calls = 0;
void count_cb(em_event_t *) { ++g_calls; }

// Builds the record from an option list instead of the variadic public call, so that run_messages
// can hand messages directly to either matcher.
uopts_t *monitor(const Options &opts) {
    ArrayOptions src(opts);
    return em_build_monitor(KRO_EM_GEN, count_cb, src);
}

// Turns each line of a key file into one option with the given code, so keywords and expressions
// share the same path.
Options keys_from(const std::string &file, int code) {
    Options o;
    for (auto &k : read_lines(g_data + "/" + file)) o.emplace_back(code, k);
    return o;
}

// One message per iteration, cycling through the corpus sample.
void run_messages(benchmark::State &state, uopts_t *uo, bool plain) {
    const auto &lines = corpus();
    // An empty corpus has to stop here, because the loop below reads bufs[i] from index 0.
    if (uo == nullptr || lines.empty()) {
        state.SkipWithError("no monitor or no corpus (run gen_corpus.py, pass --data=DIR)");
        return;
    }
    // The matchers take a writable char pointer, so every line gets its own buffer, copied with
    // its terminating NUL before timing starts. The same buffers come round again on each pass
    // through the corpus.
    std::vector<std::vector<char>> bufs;
    bufs.reserve(lines.size());
    for (auto &l : lines) bufs.emplace_back(l.c_str(), l.c_str() + l.size() + 1);
    // The library may call a benchmark several times while it settles on an iteration count;
    // without the reset, earlier calls would inflate matched_pct.
    g_calls = 0;
    size_t i = 0;
    for (auto _ : state) {
        // A fresh zeroed event for each message, so nothing carries over from the previous match.
        em_event_t ev{};
        ev.ev_type = KRO_EM_GEN;
        MatchKind k = plain ? em_match_plain(uo, bufs[i].data(), &ev) : em_match_message(uo, bufs[i].data(), &ev);
        // Keeps the compiler from discarding the result as unused.
        benchmark::DoNotOptimize(k);
        // Wraps with a comparison, which keeps a division out of the timed loop.
        if (++i == bufs.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    // Callbacks per hundred messages: 50 calls in 200 iterations give 25. It is a share of
    // messages only while one message causes at most one callback.
    state.counters["matched_pct"] = state.iterations() ? 100.0 * static_cast<double>(g_calls) /
                                                             static_cast<double>(state.iterations())
                                                       : 0;
}

// The first argument is the number of keywords, the second selects the plain matcher. Monitors are
// kept in a table indexed by that number, so both variants and repeated calls use the same one,
// and loading stays out of the timing. They live until the process ends.
void BM_Keywords(benchmark::State &state) {
    static uopts_t *uo[1001] = {};
    int n = static_cast<int>(state.range(0));
    if (uo[n] == nullptr) uo[n] = monitor(keys_from("keywords-" + std::to_string(n) + ".txt", KRO_EM_OPT_KEYWORD));
    run_messages(state, uo[n], state.range(1) != 0);
}
// Each count needs its keywords-K.txt and must stay at or below 1000, the last index of the table.
BENCHMARK(BM_Keywords)->ArgNames({"keywords", "plain"})
    ->Args({1, 0})->Args({10, 0})->Args({100, 0})->Args({1000, 0})
    ->Args({1, 1})->Args({10, 1})->Args({100, 1})->Args({1000, 1});

// Works like BM_Keywords with expressions as keys; the table has 101 entries, so 100 is the
// largest count it can take.
void BM_Regex(benchmark::State &state) {
    static uopts_t *uo[101] = {};
    int n = static_cast<int>(state.range(0));
    if (uo[n] == nullptr) uo[n] = monitor(keys_from("regex-" + std::to_string(n) + ".txt", KRO_EM_OPT_REGEX_KEY));
    run_messages(state, uo[n], state.range(1) != 0);
}
BENCHMARK(BM_Regex)->ArgNames({"regex", "plain"})
    ->Args({1, 0})->Args({20, 0})->Args({100, 0})
    ->Args({1, 1})->Args({20, 1})->Args({100, 1});

void BM_ConfGroups(benchmark::State &state) {
    static uopts_t *uo[1001] = {};
    int n = static_cast<int>(state.range(0));
    if (uo[n] == nullptr)
        uo[n] = monitor({{KRO_EM_OPT_CONF_FILE, g_data + "/groups-" + std::to_string(n) + ".conf"}});
    // A monitor that was built is not proof that its file was read. Without this check a failed
    // load would be timed as a very fast matcher.
    if (uo[n] != nullptr && uo[n]->uo_ncfkeys != 1) {
        state.SkipWithError("configuration file not loaded");
        return;
    }
    run_messages(state, uo[n], state.range(1) != 0);
}
BENCHMARK(BM_ConfGroups)->ArgNames({"groups", "plain"})
    ->Args({10, 0})->Args({1000, 0})->Args({10, 1})->Args({1000, 1});

// Both levels end with a null pointer. Memory is released from the inside out, strings, then their
// group, then the outer array, because each level holds the only pointers to the next. The list
// itself must not be null.
void free_list(char ***list) {
    for (char ***g = list; *g != nullptr; ++g) {
        for (char **s = *g; *s != nullptr; ++s) vhost::host().mem_free(*s);
        vhost::host().mem_free(*g);
    }
    vhost::host().mem_free(list);
}

void BM_LoadConf10000(benchmark::State &state) {
    std::string path = g_data + "/groups-10000.conf";
    for (auto _ : state) {
        // Each load gets its own copy of the path; the cleanup below releases cf_name and not this
        // argument, and the copying is part of the measured time.
        cfkeys_t *cf = get_load_cfile(em_strdup(path.c_str()));
        if (cf == nullptr) {
            state.SkipWithError("groups-10000.conf not loaded");
            return;
        }
        // Releasing ten thousand groups would otherwise be counted as loading. The lists and the
        // name go before cf, which holds the pointers to them.
        state.PauseTiming();
        free_list(cf->cf_keywords);
        free_list(cf->cf_regex_keys);
        vhost::host().mem_free(cf->cf_name);
        vhost::host().mem_free(cf);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoadConf10000)->Unit(benchmark::kMillisecond);

// Delivery through the Linux host: a line written to /dev/kmsg until its
// callback runs.  The kernel limits lines written to /dev/kmsg (by default
// a burst of 10 in 5 s), so only a few are timed.
struct Delivery {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m and only ever increased, so a waiter compares it with a value taken earlier
    // instead of resetting it.
    unsigned long long seen = 0;
} g_delivery;

// The count changes under the mutex, so the waiting thread cannot miss the wake-up between testing
// its condition and going to sleep.
void delivery_cb(em_event_t *) {
    std::lock_guard<std::mutex> g(g_delivery.m);
    ++g_delivery.seen;
    g_delivery.cv.notify_all();
}

void BM_KmsgToCallback(benchmark::State &state) {
    int fd = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("/dev/kmsg is not writable here");
        return;
    }
    // The process id makes the keyword specific to this run, so other lines in the kernel log do
    // not trigger the callback.
    std::string token = "viradode-bench-" + std::to_string(::getpid());
    int id = kro_reg_err_monitor(KRO_EM_GEN, delivery_cb, KRO_EM_OPT_KEYWORD, token.c_str(), KRO_EM_OPT_END);
    if (id < 0) {
        ::close(fd);
        state.SkipWithError("registration failed");
        return;
    }
    // Wait until the reader receives: the first line may come before it
    // registered, so lines are written until one is called back.
    bool ready = false;
    // At most 3 warm-up lines and 5 timed ones make 8, which stays within the default burst of 10.
    // A silent log costs at most 3 waits of 500 ms.
    for (int i = 0; i < 3 && !ready; ++i) {
        std::string line = token + " warm-up\n";
        if (::write(fd, line.data(), line.size()) < 0) break;
        std::unique_lock<std::mutex> lk(g_delivery.m);
        ready = g_delivery.cv.wait_for(lk, std::chrono::milliseconds(500), [] { return g_delivery.seen > 0; });
    }
    if (!ready) {
        kro_em_shutdown(id);
        ::close(fd);
        state.SkipWithError("no line written to /dev/kmsg came back");
        return;
    }
    for (auto _ : state) {
        unsigned long long before;
        {
            std::lock_guard<std::mutex> g(g_delivery.m);
            // Taken before the write: the callback may run before the wait begins, and the
            // comparison then succeeds at once.
            before = g_delivery.seen;
        }
        std::string line = token + " latency probe\n";
        auto t0 = std::chrono::steady_clock::now();
        if (::write(fd, line.data(), line.size()) < 0) {
            state.SkipWithError("write to /dev/kmsg failed");
            break;
        }
        std::unique_lock<std::mutex> lk(g_delivery.m);
        if (!g_delivery.cv.wait_for(lk, std::chrono::seconds(2), [&] { return g_delivery.seen > before; })) {
            state.SkipWithError("a line was not called back within 2 s");
            break;
        }
        // Read after this thread has woken, so the figure includes its wake-up as well as the
        // delivery.
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    // Reached after a failed iteration too, since those leave the loop with break and not return.
    kro_em_shutdown(id);
    ::close(fd);
}
// A fixed count, because the library would otherwise choose its own number of iterations and run
// into the kernel's limit.
BENCHMARK(BM_KmsgToCallback)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

// The console path on the simulated host: 250,000 corpus lines queued at
// once for a monitor of 100 keywords and the shipped configuration files;
// records a second until every one was read and matched, and whether every
// match was called back (none lost).
std::atomic<unsigned long long> g_burst_calls{0};
// Runs while the benchmark thread is injecting and waiting, hence the atomic counter in place of
// g_calls.
void burst_cb(em_event_t *) { ++g_burst_calls; }

// First counts the expected matches by passing the same records through the plain matcher, then
// registers a monitor with the same keys and pushes the records through the simulated console.
// Equal called_back and expected counters mean that no match was lost or repeated overall.
void BM_ConsoleBurst(benchmark::State &state) {
    constexpr size_t kRecords = 250000;
    const auto &lines = corpus();
    if (lines.empty()) {
        state.SkipWithError("no corpus (run gen_corpus.py, pass --data=DIR)");
        return;
    }
    vhost::SimHostScope h;
    h->set_path_present("/usr/lib/fm/fmd/fmd", false);
    Options opts = keys_from("keywords-100.txt", KRO_EM_OPT_KEYWORD);
    for (const char *f : {"edac.conf", "mce.conf", "pcie-aer.conf", "block.conf", "scsi.conf", "nvme.conf"})
        opts.emplace_back(KRO_EM_OPT_CONF_FILE, std::string(VIRADODE_SOURCE_DIR) + "/conf/" + f);
    // The matches expected, from the same keys message by message.
    unsigned long long want = 0;
    {
        ArrayOptions src(opts);
        uopts_t *uo = em_build_monitor(KRO_EM_GEN, count_cb, src);
        g_calls = 0;
        for (size_t i = 0; i < kRecords; ++i) {
            // A copy, because the matcher takes writable text and the shared corpus must stay as
            // it was read.
            std::string m = lines[i % lines.size()];
            em_event_t ev{};
            em_match_plain(uo, m.data(), &ev);
        }
        // Saved before the timed part, which counts in g_burst_calls.
        want = g_calls;
        em_free_monitor(uo);
    }
    double rate = 0;
    for (auto _ : state) {
        g_burst_calls = 0;
        int id = -1;
        {
            // Registration through the public call needs the options as
            // arguments: a configuration file of the keywords stands for them.
            std::string kw = g_data + "/keywords-100.conf";
            std::ofstream f(kw);
            for (auto &[code, k] : opts)
                if (code == KRO_EM_OPT_KEYWORD) f << "KEYWORDS: \"" << k << "\"\n";
            // Closed before registration so that the buffered lines are in the file when the
            // library opens it.
            f.close();
            std::vector<std::string> files;
            for (auto &[code, v] : opts)
                if (code == KRO_EM_OPT_CONF_FILE) files.push_back(v);
            // The six indices match the six file names listed above; adding a name there needs
            // another argument pair here.
            id = kro_reg_err_monitor(KRO_EM_GEN, burst_cb, KRO_EM_OPT_CONF_FILE, kw.c_str(), KRO_EM_OPT_CONF_FILE,
                                     files[0].c_str(), KRO_EM_OPT_CONF_FILE, files[1].c_str(), KRO_EM_OPT_CONF_FILE,
                                     files[2].c_str(), KRO_EM_OPT_CONF_FILE, files[3].c_str(), KRO_EM_OPT_CONF_FILE,
                                     files[4].c_str(), KRO_EM_OPT_CONF_FILE, files[5].c_str(), KRO_EM_OPT_END);
        }
        // Injection waits for the reader to be registered, so the first records have someone to
        // receive them.
        if (id < 0 || !h->console.wait_registered(1)) {
            state.SkipWithError("registration failed");
            return;
        }
        auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < kRecords; ++i) h->console.inject(lines[i % lines.size()]);
        // The clock covers both queueing and reading; it stops when the console reports its queue
        // drained, before the shutdown.
        bool drained = h->console.wait_drained(120000);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        kro_em_shutdown(id);
        if (!drained) {
            state.SkipWithError("the reader did not keep up within 120 s");
            return;
        }
        state.SetIterationTime(secs);
        // Records over seconds: 250,000 drained in 2 s would give 125,000.
        rate = static_cast<double>(kRecords) / secs;
    }
    state.counters["records_per_s"] = rate;
    state.counters["called_back"] = static_cast<double>(g_burst_calls.load());
    state.counters["expected"] = static_cast<double>(want);
}
BENCHMARK(BM_ConsoleBurst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// User plus system time of all threads in the process. With 1 s and 300,000 us of user time and 2
// s and 400,000 us of system time the result is 3.7.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A registered monitor with no message to read: the processor time of the
// whole process over 5 s, as a share of one core.
void BM_IdleMonitor(benchmark::State &state) {
    int id = kro_reg_err_monitor(KRO_EM_GEN, count_cb, KRO_EM_OPT_KEYWORD, "viradode-idle-never-logged",
                                 KRO_EM_OPT_END);
    if (id < 0) {
        state.SkipWithError("registration failed");
        return;
    }
    // Lets the start-up work of the monitor finish, so that it is not charged to the idle period.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double pct = 0;
    for (auto _ : state) {
        double c0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Divides by the measured time, as the sleep may overrun: 0.01 s of processor time over 5
        // s is 0.2 percent.
        pct = 100.0 * (cpu_seconds() - c0) / wall;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_pct_of_core"] = pct;
    kro_em_shutdown(id);
}
BENCHMARK(BM_IdleMonitor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Snapshots on a simulated host whose kernel statistics describe 64 memory
// modules (machine class "qor4u", release "5.9": the per-module kstats).
std::vector<ecctest::U> modules(int64_t base) {
    std::vector<ecctest::U> m;
    // Entry i carries base + i, so DIMM_3 has 3 with base 0 and 8 with base 5.
    for (int i = 0; i < 64; ++i) m.push_back({"DIMM_" + std::to_string(i), base + i, 0, 0});
    return m;
}

void BM_Snapshot64Modules(benchmark::State &state) {
    vhost::SimHostScope h;
    h->kernel.set_machine("qor4u");
    h->kernel.set_release("5.9");
    // The statistics must be in place before the loop, as every iteration takes a new snapshot of
    // them.
    ecctest::kstat_v2_kernel(h->kernel, modules(0));
    for (auto _ : state) {
        kro_ecc_info_t *ei = kro_get_ecc_info();
        if (ei == nullptr) {
            state.SkipWithError("no snapshot");
            return;
        }
        // Inside the timed loop, so the result is the cost of taking and releasing a snapshot
        // together.
        kro_free_ecc_info(ei);
    }
}
BENCHMARK(BM_Snapshot64Modules)->Unit(benchmark::kMicrosecond);

void BM_Delta64Modules(benchmark::State &state) {
    vhost::SimHostScope h;
    h->kernel.set_machine("qor4u");
    h->kernel.set_release("5.9");
    ecctest::kstat_v2_kernel(h->kernel, modules(0));
    kro_ecc_info_t *older = kro_get_ecc_info();
    // Changed between the two snapshots: every module's value rises by 5, so the newer one differs
    // from the older for all 64.
    ecctest::mm_kstats(h->kernel, modules(5));
    kro_ecc_info_t *newer = kro_get_ecc_info();
    if (older == nullptr || newer == nullptr) {
        state.SkipWithError("no snapshot");
        return;
    }
    for (auto _ : state) {
        kro_ecc_info_t *d = kro_get_delta_ecc_info(older, newer);
        if (d == nullptr) {
            state.SkipWithError("no difference");
            break;
        }
        // Only the difference is released per iteration; older and newer are inputs to each one
        // and must last until the loop ends.
        kro_free_ecc_info(d);
    }
    kro_free_ecc_info(older);
    kro_free_ecc_info(newer);
}
BENCHMARK(BM_Delta64Modules)->Unit(benchmark::kMicrosecond);

}  // namespace

// Takes --data= out of the arguments first, because the benchmark library would report it as
// unrecognized. argv[0] stays in rest, where Initialize expects the program name.
int main(int argc, char **argv) {
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        // 7 is the length of "--data=", so the directory begins at argv[i] + 7; if the option is
        // repeated, the last one counts.
        if (std::strncmp(argv[i], "--data=", 7) == 0) g_data = argv[i] + 7;
        else rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    // Removes the options it knows and lowers n, so whatever is left beyond the program name is an
    // error.
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
