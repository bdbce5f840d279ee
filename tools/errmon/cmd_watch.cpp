// errmon [watch] [OPTIONS]: register one monitor and print each of its
// events as one line as it arrives, until SIGINT or SIGTERM.
//
// The library's callback only queues a copy of the event; this thread
// writes the queue to standard output, a piece at a time and only where
// the output takes it, so that a stalled reader never keeps errmon from
// stopping.  Events that found the queue full or were still unwritten at
// the stop are counted and reported, with exit status 1; so are kernel log
// records the console monitor lost (a line in the output marks where).
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "monitor_options.h"
#include "metrics.h"
#include "monitor_session.h"
#include "output.h"

namespace errmon {

namespace {

// Output held for a stalled reader at most; beyond it events stay queued
// (and the queue's overflow is counted).
constexpr size_t kMaxPending = 1 << 20;
// Time left for the monitor's threads and for writing what is left once
// a stop signal came: together under a second.
constexpr int kShutdownMs = 700;
constexpr int kFinalWriteMs = 200;
// How often the console monitor's count of lost kernel records is looked at.
constexpr int kLossCheckMs = 250;

enum { kOptLevelPrefix = kOptFirstFree, kOptMetrics };

// "<N>" before a line for the journal, or nothing.
std::string level_mark(bool on, int level) { return on ? "<" + std::to_string(level) + ">" : std::string(); }

const char kHelp[] =
    "Watch this machine for hardware errors: one line per event, until SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "%s"
    "  -j, --json             one JSON object per event\n"
    "      --level-prefix     begin each line with <N>, the event's syslog level, which\n"
    "                         the journal takes from a service's output (err for errors,\n"
    "                         warning for corrected ones)\n"
    "      --metrics=FILE     keep FILE up to date in the Prometheus text format (for the\n"
    "                         node exporter's textfile collector); left with viradode_up 0\n";

std::string help_text() {
    char buf[2048];
    std::snprintf(buf, sizeof buf, kHelp, kMonitorOptionHelp);
    return buf;
}

int run_watch(int argc, char **argv);

const std::string g_help = help_text();
Command watch("watch", "[watch] [-t gen|ecc|all] [-k K]... [-r R]... [-c FILE]... [--conf-dir DIR]... "
                       "[--shipped-conf] [-i S] [--root DIR] [--strict] [-j] [--level-prefix] [--metrics FILE]",
              g_help.c_str(), run_watch);

int run_watch(int argc, char **argv) {
    MonitorOptions m;
    bool json = false;
    bool level_prefix = false;
    std::string metrics_file;
    std::vector<option> longopts = monitor_long_options();
    longopts.push_back({"json", no_argument, nullptr, 'j'});
    longopts.push_back({"level-prefix", no_argument, nullptr, kOptLevelPrefix});
    longopts.push_back({"metrics", required_argument, nullptr, kOptMetrics});
    std::string shortopts = std::string(kMonitorShortOptions) + "j";
    ParseResult pr = parse_options(argc, argv, watch, shortopts.c_str(), longopts, [&](int c, const char *arg) {
        if (c == 'j') {
            json = true;
            return 0;
        }
        if (c == kOptLevelPrefix) {
            level_prefix = true;
            return 0;
        }
        if (c == kOptMetrics) {
            metrics_file = arg;
            return metrics_file.empty() ? usage_error("empty --metrics") : 0;
        }
        int rc = monitor_option(m, c, arg);
        return rc < 0 ? usage_error("unexpected option") : rc;
    });
    if (pr.done) return pr.status;
    if (!pr.operands.empty()) return usage_error("unexpected argument '" + pr.operands.front() + "'");

    install_stop_signals();
    CheckedMonitor cm;
    if (int rc = check_monitor(m, cm); rc != 0) return rc;
    MetricsFile metrics;
    if (int rc = metrics.open(metrics_file); rc != 0) return rc;

    EventQueue &q = session_queue();
    // A monitor with -t ecc and no key has no console keys, -t gen no ECC.
    std::vector<int> ids = register_monitors(cm, cm.type != KRO_EM_GEN);
    if (ids.empty()) return kExitFailure;
    begin_watch_metrics(metrics, cm, ids);

    LineBuffer out;
    bool failed = false;  // a write error (message printed)
    bool closed = false;  // the reader went away
    // Kernel records the console monitor lost: a line in the output when
    // the count grows, and exit status 1.
    uint64_t records_lost = 0;
    auto check_loss = [&] {
        kro_em_log_stats_t st{};
        if (!cm.console || kro_em_log_stats(ids.front(), &st) != 0 || st.ls_lost <= records_lost) return;
        out.add(level_mark(level_prefix, kLossLevel) +
                format_loss(now_us(), st.ls_lost - records_lost, st.ls_lost_first, st.ls_lost_last, json));
        records_lost = st.ls_lost;
    };
    while (stop_signal() == 0 && !failed && !closed) {
        struct pollfd p[3] = {{stop_fd(), POLLIN, 0}, {q.notify_fd(), POLLIN, 0}, {STDOUT_FILENO, POLLOUT, 0}};
        int n = out.empty() ? 2 : 3;
        if (::poll(p, static_cast<nfds_t>(n), metrics.timeout_ms(cm.console ? kLossCheckMs : -1)) < 0 && errno != EINTR)
            break;
        if ((p[1].revents & POLLIN) != 0) q.clear_notify();
        // Take events while the output keeps up; the rest waits in the queue.
        while (out.size() < kMaxPending) {
            std::vector<Event> batch = q.take(256);
            if (batch.empty()) break;
            for (auto &e : batch) out.add(level_mark(level_prefix, event_level(e)) + format_event(e, json));
            for (auto &e : batch) metrics.model().add(e);
            metrics.changed();
        }
        check_loss();
        metrics.model().set_unwritten(q.dropped());
        metrics.tick();
        if (!out.empty()) {
            WriteResult r = out.write(STDOUT_FILENO, 0, "standard output");
            failed = r == WriteResult::Failed;
            closed = r == WriteResult::Closed;
        }
    }

    bool stopped = shutdown_within(ids, kShutdownMs);
    // What came in before the stop is written if the output takes it soon.
    if (!failed && !closed) {
        for (std::vector<Event> batch; !(batch = q.take(256)).empty();)
            for (auto &e : batch) {
                out.add(level_mark(level_prefix, event_level(e)) + format_event(e, json));
                metrics.model().add(e);
            }
        check_loss();
        if (!out.empty()) {
            WriteResult r = out.write(STDOUT_FILENO, kFinalWriteMs, "standard output");
            failed = r == WriteResult::Failed;
            closed = r == WriteResult::Closed;
        }
    }
    uint64_t lost = q.dropped() + q.size() + (closed ? 0 : out.unwritten_lines());
    check_loss();  // also when the output failed: the count is reported below
    // The file counts what was seen, written or not.
    for (auto &e : q.take(q.size())) metrics.model().add(e);
    metrics.model().set_records_lost(records_lost);
    metrics.model().set_unwritten(closed ? q.dropped() : lost);
    metrics.finish();
    int status = failed ? kExitFailure : kExitOk;
    if (records_lost > 0) {
        std::fprintf(stderr, "errmon: %llu kernel log record%s lost before errmon could read them\n",
                     static_cast<unsigned long long>(records_lost), records_lost == 1 ? " was" : "s were");
        status = kExitFailure;
    }
    if (lost > 0 && !closed) {
        std::fprintf(stderr, "errmon: %llu event%s could not be written to standard output\n",
                     static_cast<unsigned long long>(lost), lost == 1 ? "" : "s");
        status = kExitFailure;
    }
    if (!stopped) {
        // A monitor thread is still in its poll sleep: end without waiting.
        std::fflush(stderr);
        _exit(status);
    }
    return status;
}

}  // namespace

}  // namespace errmon
