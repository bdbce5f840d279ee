// errmon [--type gen|ecc|all] [--keyword K]... [--regex R]... [--conf FILE]...
//        [--interval S] [--json]
//
// The default command: register one monitor and print each of its events as
// one line as it arrives, until SIGINT or SIGTERM.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "event_format.h"
#include "viradode.h"

namespace errmon {

namespace {

// Keywords, regular-expression keys and configuration files together.
constexpr size_t kMaxOptions = 64;

struct WatchOptions {
    int type = KRO_EM_GEN;
    std::vector<std::pair<int, std::string>> keys;  // (option code, value)
    bool has_interval = false;
    int interval = 0;
    bool json = false;
};

// 0 when the arguments are good, else the exit status (message printed).
int parse(const Args &args, WatchOptions &o) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inline_value = false;
        if (name.size() < 2 || name[0] != '-') return usage_error("unexpected argument '" + name + "'");
        if (name[1] != '-') return usage_error("unknown option '" + name + "'");
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inline_value = true;
        }
        if (name == "--json") {
            if (inline_value) return usage_error("option --json takes no value");
            o.json = true;
            continue;
        }
        if (name != "--type" && name != "--keyword" && name != "--regex" && name != "--conf" &&
            name != "--interval")
            return usage_error("unknown option '" + name + "'");
        if (!inline_value) {
            if (i + 1 >= args.size()) return usage_error("option " + name + " needs a value");
            value = args[++i];
        }
        if (name == "--type") {
            if (value == "gen") o.type = KRO_EM_GEN;
            else if (value == "ecc") o.type = KRO_EM_ECC;
            else if (value == "all") o.type = KRO_EM_ALL;
            else return usage_error("bad --type '" + value + "' (gen, ecc or all)");
        } else if (name == "--interval") {
            errno = 0;
            char *end = nullptr;
            long v = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || end == nullptr || *end != '\0' || errno == ERANGE)
                return usage_error("bad --interval '" + value + "' (a number of seconds)");
            if (v < 1 || v > INT_MAX)
                return usage_error("bad --interval '" + value + "' (at least 1 second)");
            o.has_interval = true;
            o.interval = static_cast<int>(v);
        } else {
            int code = name == "--keyword" ? KRO_EM_OPT_KEYWORD
                       : name == "--regex" ? KRO_EM_OPT_REGEX_KEY
                                           : KRO_EM_OPT_CONF_FILE;
            if (o.keys.size() >= kMaxOptions)
                return usage_error("too many --keyword, --regex and --conf options (at most " +
                                   std::to_string(kMaxOptions) + ")");
            o.keys.emplace_back(code, value);
        }
    }
    if (o.type == KRO_EM_GEN && o.keys.empty())
        return usage_error("type gen needs at least one --keyword, --regex or --conf");
    return 0;
}

// ------------------------------------------------------- registration

struct Opt {
    int code;
    const char *value;
};

// The I-th variadic argument of a flattened option list: codes at even
// positions, values at odd ones.  Unused slots carry KRO_EM_OPT_END, which
// ends the library's walk, so the arguments after it are never read.
template <size_t I>
auto opt_arg(const Opt *o) {
    if constexpr (I % 2 == 0) return o[I / 2].code;
    else return o[I / 2].value;
}

template <size_t... I>
int register_flat(int type, em_callback_t cb, const Opt *o, std::index_sequence<I...>) {
    return kro_reg_err_monitor(type, cb, opt_arg<I>(o)..., KRO_EM_OPT_END);
}

template <size_t... I>
int register_flat_interval(int type, em_callback_t cb, int interval, const Opt *o,
                           std::index_sequence<I...>) {
    return kro_reg_err_monitor(type, cb, KRO_EM_OPT_INTERVAL, interval, opt_arg<I>(o)...,
                               KRO_EM_OPT_END);
}

int register_monitor(const WatchOptions &w, em_callback_t cb) {
    Opt opts[kMaxOptions];
    for (size_t i = 0; i < kMaxOptions; ++i)
        opts[i] = i < w.keys.size() ? Opt{w.keys[i].first, w.keys[i].second.c_str()}
                                    : Opt{KRO_EM_OPT_END, nullptr};
    auto seq = std::make_index_sequence<2 * kMaxOptions>();
    if (w.has_interval) return register_flat_interval(w.type, cb, w.interval, opts, seq);
    return register_flat(w.type, cb, opts, seq);
}

// ------------------------------------------------------------ events

std::mutex g_print_lock;
bool g_json = false;

void on_event(em_event_t *ev) {
    std::string line = format_event(ev, g_json);
    std::lock_guard<std::mutex> g(g_print_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// ----------------------------------------------------------- signals

int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_signalled = 0;

extern "C" void on_signal(int) {
    int saved = errno;
    g_signalled = 1;
    char b = 1;
    ssize_t r = write(g_wake[1], &b, 1);
    (void)r;
    errno = saved;
}

int run_watch(const Args &args) {
    WatchOptions w;
    if (int rc = parse(args, w); rc != 0) return rc;
    g_json = w.json;

    if (pipe2(g_wake, O_CLOEXEC) != 0) {
        std::perror("errmon: pipe");
        return 1;
    }
    // The handler must never block on a full pipe.
    fcntl(g_wake[1], F_SETFL, fcntl(g_wake[1], F_GETFL) | O_NONBLOCK);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The monitor's threads start with these signals blocked, so that they
    // are delivered to this thread only.
    sigset_t stop_signals, old;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &old);
    int id = register_monitor(w, on_event);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (id < 0) {
        std::fprintf(stderr, "errmon: the monitor could not be registered\n");
        return 1;
    }

    // Wait for SIGINT or SIGTERM; the events are printed by the callback on
    // the monitor's threads meanwhile.
    while (!g_signalled) {
        char b;
        ssize_t r = read(g_wake[0], &b, 1);
        if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    kro_em_shutdown(id);
    return 0;
}

}  // namespace

}  // namespace errmon

static errmon::Command watch(
    "", "[--type gen|ecc|all] [--keyword K]... [--regex R]... [--conf FILE]... [--interval S] [--json]",
    errmon::run_watch);
