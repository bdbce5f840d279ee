// The monitor module: registration of monitors, the registry, the thread
// launch, shutdown and the presence test of the fault manager.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <unistd.h>

#include "errmon_int.h"
#include "errmon_keyindex.h"
#include "host.h"
#include "kromsg.h"
#include "krotest.h"
#include "regdialect.h"
#include "viradode.h"

using vhost::host;

nl_catd kro_em_catd = reinterpret_cast<nl_catd>(-1);

namespace {

constexpr const char *kFmdPath = "/usr/lib/fm/fmd/fmd";
constexpr const char *kBadOption =
    "Internal Error: Unrecognized option in error monitor registration";
constexpr const char *kThreadFailed = "Error monitor thread creation failed.";
constexpr const char *kPollerThreadFailed = "Error monitor thread creation failed";
constexpr const char *kShuttingDown = "Shutting down Error Monitor";
constexpr const char *kKeyRefused = "Regular expression key \"%s\" refused: %s\n";
constexpr const char *kFmaOff = "Fault manager not used: %s\n";

// The registry.  Registrations and shutdowns come from one thread at a time.
uopts_t **uopts_list = nullptr;
int uopts_cur_num = -1;

// Presence of the fault manager: -1 not yet tested, then 1 or 0.
std::atomic<int> fma_enabled{-1};

constexpr int64_t kShutdownStepMs = 200;

uopts_t *get_new_uopts() {
    void *mem = host().mem_calloc(1, sizeof(uopts_t));
    if (mem == nullptr) {
        report_malloc_fail();
        return nullptr;
    }
    uopts_t *uo = new (mem) uopts_t;  // zero-filled, atomics constructed at 0
    uo->uo_id = -1;
    uo->uo_type = -1;
    uo->uo_interval = 4;
    return uo;
}

// Releases a record that never entered the registry, with its arrays, key
// copies and configuration records.
void free_cfkeys(cfkeys_t *cf);

void free_uopts(uopts_t *uo) {
    if (uo == nullptr) return;
    if (uo->uo_keywords != nullptr)
        for (char **k = uo->uo_keywords; *k != nullptr; ++k) host().mem_free(*k);
    if (uo->uo_regex_keys != nullptr)
        for (char **k = uo->uo_regex_keys; *k != nullptr; ++k) host().mem_free(*k);
    if (uo->uo_cfkeys != nullptr)
        for (cfkeys_t **c = uo->uo_cfkeys; *c != nullptr; ++c) free_cfkeys(*c);
    host().mem_free(uo->uo_keywords);
    host().mem_free(uo->uo_regex_keys);
    host().mem_free(uo->uo_cfkeys);
    em_keyindex_free(uo->uo_keyindex);
    uo->~uopts_t();
    host().mem_free(uo);
}

void free_group(char **g) {
    if (g == nullptr) return;
    for (char **s = g; *s != nullptr; ++s) host().mem_free(*s);
    host().mem_free(g);
}

void free_cfkeys(cfkeys_t *cf) {
    if (cf == nullptr) return;
    for (char ***list : {cf->cf_keywords, cf->cf_regex_keys}) {
        if (list == nullptr) continue;
        for (char ***g = list; *g != nullptr; ++g) free_group(*g);
        host().mem_free(list);
    }
    host().mem_free(cf->cf_name);
    host().mem_free(cf);
}

bool any_running(const uopts_t *uo) {
    return uo->uo_conf_running.load(std::memory_order_acquire) != 0 ||
           uo->uo_kstat_running.load(std::memory_order_acquire) != 0 ||
           uo->uo_gen_running.load(std::memory_order_acquire) != 0 ||
           uo->uo_fma_running.load(std::memory_order_acquire) != 0;
}

// Step 4 of shutdown: wait in 200 ms steps until every thread has ended.
void wait_threads(const uopts_t *uo) {
    while (any_running(uo)) host().sleep_ms(kShutdownStepMs);
}

bool has_keys(const uopts_t *uo) {
    return uo->uo_nkeywords > 0 || uo->uo_nregex_keys > 0 || uo->uo_ncfkeys > 0;
}

// Runs a thread's body; a C++ allocation that fails in it (in a host
// operation's containers, say) ends the thread with the memory report
// instead of ending the process.
template <class F>
void run_body(F &&body) noexcept {
    try {
        body();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report_malloc_fail();
        kromsg::emit_plain(KRO_EM_MSG_SHUTTING_DOWN, KRO_MSG_WARNING, kShuttingDown);
    }
}

// The thread entries.  Each thread's running flag is raised by the launcher
// before the thread is created (and lowered again when the creation fails),
// so that a shutdown right after registration always sees it; the thread
// lowers it with release order after its last use of the record.
void *thd_ecc_conf_em_wrapper(void *arg) {
    auto *uo = static_cast<uopts_t *>(arg);
    if (has_keys(uo)) run_body([uo] { thd_ecc_conf_em(uo); });
    uo->uo_conf_running.store(0, std::memory_order_release);
    return nullptr;
}

void *thd_ecc_kstat_em_wrapper(void *arg) {
    auto *uo = static_cast<uopts_t *>(arg);
    run_body([uo] { thd_ecc_kstat_em(uo); });
    uo->uo_kstat_running.store(0, std::memory_order_release);
    return nullptr;
}

void *thd_gen_em_wrapper(void *arg) {
    auto *uo = static_cast<uopts_t *>(arg);
    if (has_keys(uo)) run_body([uo] { thd_gen_em(uo); });
    uo->uo_gen_running.store(0, std::memory_order_release);
    return nullptr;
}

void *thd_ecc_fma_em_wrapper(void *arg) {
    auto *uo = static_cast<uopts_t *>(arg);
    run_body([uo] { thd_ecc_fma_em(uo); });
    uo->uo_fma_running.store(0, std::memory_order_release);
    return nullptr;
}

// Create one thread with its flag raised beforehand; false when it failed.
bool start_thread(uopts_t *uo, std::atomic<int> &flag, void *(*entry)(void *)) {
    flag.store(1, std::memory_order_release);
    if (host().thread_create(entry, uo) != 0) {
        flag.store(0, std::memory_order_release);
        return false;
    }
    return true;
}

void thread_failed(uopts_t *uo, const char *text) {
    kromsg::emit_plain(KRO_EM_MSG_THREAD_CREATE, KRO_MSG_ERROR, text);
    uo->uo_status = -1;
}

void invoke_gen_em(uopts_t *uo) {
    // The thread ends at once when the monitor has no keys.
    if (!start_thread(uo, uo->uo_gen_running, thd_gen_em_wrapper))
        thread_failed(uo, kThreadFailed);
}

void invoke_ecc_em(uopts_t *uo) {
    if (kro_is_fma_enabled()) {
        fma_em_prepare(uo);
        if (!start_thread(uo, uo->uo_fma_running, thd_ecc_fma_em_wrapper)) {
            fma_em_unprepare(uo);
            thread_failed(uo, kThreadFailed);
        }
        return;
    }
    if (!start_thread(uo, uo->uo_conf_running, thd_ecc_conf_em_wrapper)) {
        thread_failed(uo, kThreadFailed);
        return;
    }
    if (!start_thread(uo, uo->uo_kstat_running, thd_ecc_kstat_em_wrapper)) {
        thread_failed(uo, kPollerThreadFailed);
        uo->uo_stop.store(1);  // the console thread already running ends
    }
}

void invoke_all_ems(uopts_t *uo) {
    invoke_ecc_em(uo);
    if (kro_is_fma_enabled()) invoke_gen_em(uo);
}

// Enter the record into the registry; false when the registry cannot grow.
bool registry_add(uopts_t *uo) {
    if (uopts_list == nullptr) {
        auto **list = static_cast<uopts_t **>(host().mem_calloc(2, sizeof(uopts_t *)));
        if (list == nullptr) return false;
        uopts_list = list;
        uopts_list[0] = uo;
        uo->uo_id = 0;
        uopts_cur_num = 1;
        return true;
    }
    auto **list = static_cast<uopts_t **>(host().mem_realloc(
        uopts_list, static_cast<size_t>(uopts_cur_num + 2) * sizeof(uopts_t *)));
    if (list == nullptr) return false;
    uopts_list = list;
    uopts_list[uopts_cur_num] = uo;
    uopts_list[uopts_cur_num + 1] = nullptr;
    uo->uo_id = uopts_cur_num;
    ++uopts_cur_num;
    return true;
}

// A registration that fails after its threads may have started: stop them,
// wait until none uses the record, release it.
int fail_registration(uopts_t *uo) {
    uo->uo_stop.store(1);
    wait_threads(uo);
    free_uopts(uo);
    return -1;
}

bool known_value_code(int code) {
    return code == KRO_EM_OPT_CONF_FILE || code == KRO_EM_OPT_REGEX_KEY ||
           code == KRO_EM_OPT_KEYWORD || code == KRO_EM_OPT_INTERVAL;
}

// A regular-expression key that compiling refuses is reported once, with
// the key and the reason, and left out of the monitor: it could never
// match, and costs nothing when messages are matched.  A check that ran out
// of memory refuses nothing (the key is compiled again later).
bool key_refused(const char *key) {
    char reason[256];
    if (regdialect::check_key(key, reason, sizeof reason) != regdialect::Check::Refused) return false;
    kromsg::emit(KRO_EM_MSG_KEY_REFUSED, KRO_MSG_ERROR, kKeyRefused, key, reason);
    return true;
}

}  // namespace

// ------------------------------------------------------------- helpers

void report_malloc_fail() {
    int err = errno;
    char etext[256];
    kromsg::emit(KRO_EM_MSG_SYSCALL, KRO_MSG_ERROR,
                 "Internal Error: System call %s failed. Info: %s\n", "malloc()",
                 kromsg::error_text(err, etext, sizeof etext));
}

char *em_strdup(const char *s) {
    size_t n = std::strlen(s) + 1;
    auto *d = static_cast<char *>(host().mem_alloc(n));
    if (d != nullptr) std::memcpy(d, s, n);
    return d;
}

long long em_interval_ms(const uopts_t *uo) {
    long long s = uo->uo_interval;
    if (s < 1) s = 1;
    if (s > 86400) s = 86400;
    return s * 1000;
}

uopts_t *em_monitor(int id) {
    if (id < 0 || id >= uopts_cur_num) return nullptr;
    return uopts_list[id];
}

// ------------------------------------------------------- entry points

extern "C" int kro_get_version_viradode(void) { return 2; }

extern "C" int kro_em_log_stats(int id, kro_em_log_stats_t *stats) {
    uopts_t *uo = em_monitor(id);
    if (uo == nullptr || stats == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(uo->uo_log_lock);
    *stats = uo->uo_log_stats;
    return 0;
}

extern "C" int kro_is_fma_enabled(void) {
    int v = fma_enabled.load(std::memory_order_relaxed);
    if (v == -1) {
        v = host().file_access(kFmdPath, F_OK) == 0 ? 1 : 0;
        // Said once, by the thread that decides: the fault manager may be
        // there and could not be looked at (a reduced capability set).
        int undecided = -1;
        if (fma_enabled.compare_exchange_strong(undecided, v, std::memory_order_relaxed) && v == 0)
            if (const char *why = host().fm_off_reason(); why != nullptr)
                kromsg::emit(KRO_EM_MSG_FMA_OFF, KRO_MSG_WARNING, kFmaOff, why);
    }
    return v;
}

namespace {

// The options of kro_reg_err_monitor, read from its variadic list.  A code
// that takes no value (an unknown one) is followed directly by the next code.
class VaOptions : public OptionSource {
public:
    VaOptions(int first, va_list ap) : first_(first) {
        va_copy(start_, ap);
        va_copy(cur_, ap);
    }
    ~VaOptions() override {
        va_end(cur_);
        va_end(start_);
    }
    int next(const char **str, int *num) override {
        int code = started_ ? va_arg(cur_, int) : first_;
        started_ = true;
        if (code == KRO_EM_OPT_INTERVAL) *num = va_arg(cur_, int);
        else if (known_value_code(code)) *str = va_arg(cur_, const char *);
        return code;
    }
    void rewind() override {
        va_end(cur_);
        va_copy(cur_, start_);
        started_ = false;
    }

private:
    int first_;
    bool started_ = false;
    va_list start_;
    va_list cur_;
};

// The record of em_build_monitor; *built is set as soon as it exists, so
// that the caller can release it if a C++ allocation fails afterwards.
uopts_t *build_monitor(int type, em_callback_t callback, OptionSource &opts, uopts_t *&built) {
    // First walk: count the codes and check their values.  A NULL callback
    // or key string is refused before anything is built.
    int nconf = 0, nregex = 0, nkey = 0;
    bool bad_value = callback == nullptr;
    const char *v = nullptr;
    int num = 0;
    opts.rewind();
    for (int code = opts.next(&v, &num); code != KRO_EM_OPT_END; code = opts.next(&v, &num)) {
        if (!known_value_code(code) || code == KRO_EM_OPT_INTERVAL) continue;
        if (v == nullptr) bad_value = true;
        if (code == KRO_EM_OPT_CONF_FILE) ++nconf;
        else if (code == KRO_EM_OPT_REGEX_KEY) ++nregex;
        else ++nkey;
        v = nullptr;
    }
    if (bad_value) return nullptr;

    uopts_t *uo = get_new_uopts();
    if (uo == nullptr) return nullptr;
    built = uo;
    uo->uo_callback = callback;
    uo->uo_type = type;

    uo->uo_regex_keys = static_cast<char **>(host().mem_calloc(nregex + 1, sizeof(char *)));
    if (uo->uo_regex_keys != nullptr)
        uo->uo_keywords = static_cast<char **>(host().mem_calloc(nkey + 1, sizeof(char *)));
    if (uo->uo_keywords != nullptr)
        uo->uo_cfkeys = static_cast<cfkeys_t **>(host().mem_calloc(nconf + 1, sizeof(cfkeys_t *)));
    if (uo->uo_cfkeys == nullptr) {
        report_malloc_fail();
        free_uopts(uo);
        return nullptr;
    }

    // Second walk: store the values.
    bool copy_failed = false;
    opts.rewind();
    for (int code = opts.next(&v, &num); code != KRO_EM_OPT_END && !copy_failed;
         code = opts.next(&v, &num)) {
        switch (code) {
        case KRO_EM_OPT_CONF_FILE: {
            char *name = em_strdup(v);
            if (name == nullptr) {  // counts as a file that did not load
                report_malloc_fail();
                break;
            }
            cfkeys_t *cf = get_load_cfile(name);
            if (cf == nullptr) {
                host().mem_free(name);
                break;
            }
            uo->uo_cfkeys[uo->uo_ncfkeys++] = cf;
            break;
        }
        case KRO_EM_OPT_REGEX_KEY: {
            if (key_refused(v)) break;
            char *copy = em_strdup(v);
            if (copy == nullptr) copy_failed = true;
            else uo->uo_regex_keys[uo->uo_nregex_keys++] = copy;
            break;
        }
        case KRO_EM_OPT_KEYWORD: {
            char *copy = em_strdup(v);
            if (copy == nullptr) copy_failed = true;
            else uo->uo_keywords[uo->uo_nkeywords++] = copy;
            break;
        }
        case KRO_EM_OPT_INTERVAL:
            uo->uo_interval = num;
            break;
        default:
            kromsg::emit_plain(KRO_EM_MSG_BAD_OPTION, KRO_MSG_ERROR, kBadOption);
            break;
        }
    }
    if (copy_failed) {
        report_malloc_fail();
        free_uopts(uo);
        return nullptr;
    }
    // Compiled once here, before any thread reads the keys; without it the
    // plain matchers serve the monitor.
    bool no_memory = false;
    uo->uo_keyindex = em_keyindex_build(uo, &no_memory);
    if (no_memory) {
        report_malloc_fail();
        free_uopts(uo);
        return nullptr;
    }
    return uo;
}

int register_monitor(int type, em_callback_t callback, int option, va_list ap) {
    kromsg::open_catalog("viradode.msg");

    uopts_t *uo;
    {
        VaOptions opts(option, ap);
        uo = em_build_monitor(type, callback, opts);
    }
    if (uo == nullptr) return -1;

    switch (type) {
    case KRO_EM_ECC: invoke_ecc_em(uo); break;
    case KRO_EM_GEN: invoke_gen_em(uo); break;
    case KRO_EM_ALL: invoke_all_ems(uo); break;
    default: kromsg::emit_plain(KRO_EM_MSG_BAD_OPTION, KRO_MSG_ERROR, kBadOption); break;
    }

    if (uo->uo_status == -1) return fail_registration(uo);
    if (!registry_add(uo)) {
        report_malloc_fail();
        return fail_registration(uo);
    }
    return uo->uo_id;
}

}  // namespace

uopts_t *em_build_monitor(int type, em_callback_t callback, OptionSource &opts) {
    uopts_t *built = nullptr;
    try {
        return build_monitor(type, callback, opts, built);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report_malloc_fail();
        free_uopts(built);
        return nullptr;
    }
}

void em_free_monitor(uopts_t *uo) { free_uopts(uo); }

extern "C" int kro_reg_err_monitor(int type, em_callback_t callback, int option, ...) {
    va_list ap;
    va_start(ap, option);
    int id = -1;
    try {
        id = register_monitor(type, callback, option, ap);
    } catch (const std::bad_alloc &) {
        // Nothing of the library's own throws after the record is built;
        // this keeps a failure in a host operation from ending the process.
        errno = ENOMEM;
        report_malloc_fail();
    }
    va_end(ap);
    return id;
}

extern "C" int kro_em_shutdown(int id) {
    if (id < 0 || id >= uopts_cur_num) return -1;
    uopts_t *uo = uopts_list[id];
    if (uo->uo_shutdown != 0) return 0;
    uo->uo_stop.store(1);
    wait_threads(uo);
    // Nothing reads the compiled keys any more: only the record stays.  The
    // engine's compilation left the heap in pieces around the records that
    // stay; its free pages go back to the system.
    if (uo->uo_keyindex != nullptr) {
        em_keyindex_free(uo->uo_keyindex);
        uo->uo_keyindex = nullptr;
        host().mem_trim();
    }
    uo->uo_shutdown = 1;
    return 0;
}
