// errmon run [OPTIONS] -- COMMAND [ARGS...]: the verdict for a hardware
// test.  The monitors start, the command runs with errmon's standard
// streams and environment, and when it ends (or on SIGINT/SIGTERM, passed
// to the command first) the monitors stop and every hardware error seen in
// between is reported: console messages matched, the ECC difference of the
// start and end snapshots per memory module, the fault manager's reports,
// on one timeline.
//
// A monitor for the console keys (every message, as a key monitor matches
// them) and, where the fault manager is installed, one without keys for its
// reports.  The ECC counters are errmon's own: a snapshot at the start, one
// every interval (what changed since the one before goes on the timeline)
// and one at the end, compared with the first for the summary.  At the end the kernel log is read once more from its
// beginning and matched offline, so that a message logged before the
// console thread had opened the log, or one its queue could not take, is
// still seen (records already reported are known by their sequence number);
// with --since-boot what the log held before the start is reported too.
//
// The report goes to standard error (standard output is the command's):
// "no hardware errors", or the counts per family and per memory module and
// the timeline.  --json, --junit and --log write files.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "console_kmsg.h"
#include "eccinfo_fma.h"
#include "errmon_fma.h"
#include "event_format.h"
#include "host.h"
#include "metrics.h"
#include "monitor_options.h"
#include "monitor_session.h"
#include "output.h"

extern char **environ;

namespace errmon {

namespace {

constexpr int kExitHardwareErrors = 3;
// The watch missed something (kernel records lost): never a clean verdict.
constexpr int kExitIncomplete = 4;
constexpr int kExitCannotRun = 127;  // as a shell says of a command not found
constexpr int kExitNotExecutable = 126;
// Events kept for the timeline; the counts go on beyond it.
constexpr size_t kMaxTimeline = 10000;

// The families an error belongs to, for --fail-on.
constexpr unsigned kFailConsole = 1, kFailCe = 2, kFailUe = 4, kFailFma = 8, kFailAll = 15;
constexpr unsigned kFailDefault = kFailConsole | kFailUe | kFailFma;

enum { kOptSinceBoot = kOptFirstFree, kOptFailOn, kOptNoFail, kOptJson, kOptJunit, kOptLog, kOptMetrics };

int run(int argc, char **argv);

const char kHelp[] =
    "Run COMMAND under watch and report every hardware error seen while it ran.\n"
    "Exit status: the command's own when no error that fails the run was seen, 3 when\n"
    "one was, 4 when the watch was incomplete (kernel log records lost, or a family asked\n"
    "for could not be watched), 2 for a usage error, 126 or 127 when the command cannot be run.\n"
    "\n"
    "Options (all before COMMAND; '--' ends them):\n"
    "  -t, --type=gen|ecc|all console keys, memory ECC errors, or both (the default)\n"
    "  -k, --keyword=K        report console messages whose lower-cased text contains K\n"
    "  -r, --regex=R          report console messages matching the expression R\n"
    "  -c, --conf=FILE        the key groups of a configuration file (a bare name is\n"
    "                         looked for in /etc/viradode/ and among the shipped files)\n"
    "      --conf-dir=DIR     every *.conf file of DIR\n"
    "      --shipped-conf     every shipped configuration file (the default without keys)\n"
    "  -i, --interval=S       seconds between ECC counter checks (1 to 86400, default 4)\n"
    "      --strict           refuse (exit 2) what is otherwise a warning: a key whose\n"
    "                         '|', '?', '{,n}' or \\w-like escape is literal here, a\n"
    "                         configuration file's broken lines\n"
    "      --root=DIR         read /sys and /dev below DIR (a copy of another machine)\n"
    "      --since-boot       also report what the machine logged before the start\n"
    "      --fail-on=LIST     families that fail the run, a comma-separated list of\n"
    "                         console, ce, ue, fma or any (default: console,ue,fma)\n"
    "      --no-fail          report, but exit with the command's own status\n"
    "      --json=FILE        the report as one JSON object\n"
    "      --junit=FILE       the report as JUnit XML, one test case per family\n"
    "      --log=FILE         every event as a JSON line as it arrives\n"
    "      --metrics=FILE     keep FILE up to date in the Prometheus text format (for the\n"
    "                         node exporter's textfile collector); left with viradode_up 0\n";

Command run_cmd("run", "run [OPTIONS] -- COMMAND [ARGS...]", kHelp, run);

struct RunOptions {
    MonitorOptions m;
    bool since_boot = false;
    unsigned fail_on = 0;  // 0: the default
    bool no_fail = false;
    std::string json_file, junit_file, log_file, metrics_file;
    std::vector<std::string> command;
};

int parse_fail_on(const char *arg, unsigned &mask) {
    std::string list = arg;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string w = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (w == "console") mask |= kFailConsole;
        else if (w == "ce") mask |= kFailCe;
        else if (w == "ue") mask |= kFailUe;
        else if (w == "fma") mask |= kFailFma;
        else if (w == "any") mask |= kFailAll;
        else return usage_error("bad --fail-on '" + w + "' (console, ce, ue, fma or any)");
        if (comma == std::string::npos) return 0;
        start = comma + 1;
    }
}

// --------------------------------------------------- the kernel log

std::vector<Event> *g_offline = nullptr;

void offline_callback(em_event_t *ev) {
    for (Event &e : capture_events(ev)) g_offline->push_back(std::move(e));
}

// Read every record the kernel log holds now, from its first, through the
// host (without registering for new ones); with uo, match each message
// (piece by piece, as the console thread does) into *matched.  The
// sequence number of the last record, or -1 when none was read.
struct LogPass {
    bool opened = false;
    int err = 0;                      // why not
    long long first = -1, last = -1;  // sequence numbers of the oldest and newest record
};

LogPass read_kernel_log(uopts_t *uo, std::vector<Event> *matched) {
    vhost::Host &h = vhost::host();
    LogPass pass;
    int fd = h.log_open(devLog);
    if (fd < 0) {
        pass.err = errno;
        return pass;
    }
    pass.opened = true;
    std::vector<char> data(EM_MESSAGE_MAX + 1);
    vhost::LogCtl ctl{};
    g_offline = matched;
    for (;;) {
        int flags = 0;
        data[0] = data[EM_MESSAGE_MAX] = '\0';
        if (h.log_getmsg(fd, reinterpret_cast<char *>(&ctl), sizeof ctl, data.data(),
                         static_cast<int>(EM_MESSAGE_MAX), &flags) < 0)
            break;
        if ((ctl.lc_flags & vhost::LOGCTL_RECORD) == 0) break;  // nothing more (or a host without records)
        if (pass.first < 0) pass.first = static_cast<long long>(ctl.lc_seq);
        pass.last = static_cast<long long>(ctl.lc_seq);
        if (uo != nullptr) {
            kro_em_record_t rec{ctl.lc_seq, ctl.lc_usec, static_cast<int32_t>(ctl.lc_prio), 0};
            em_set_record(&rec);
            em_event_t ev{};
            ev.ev_type = KRO_EM_GEN;
            em_match_message(uo, data.data(), &ev);
            em_set_record(nullptr);
        }
    }
    g_offline = nullptr;
    h.log_close(fd);
    return pass;
}

// Kernel records of the run that nothing read: those the console thread
// lost (the kernel overwrote them first), and those logged before it read
// its first record (its registration came after the pass at the start)
// that the ring no longer held at the end.
uint64_t records_lost(int console_id, long long last_seq_before, const LogPass &end_pass) {
    kro_em_log_stats_t st{};
    if (kro_em_log_stats(console_id, &st) != 0) return 0;
    uint64_t lost = st.ls_lost;
    if (last_seq_before >= 0 && end_pass.first >= 0) {
        uint64_t from = static_cast<uint64_t>(last_seq_before + 1);  // the first record of the run
        uint64_t upto = static_cast<uint64_t>(end_pass.first);       // the oldest the ring still held
        if (st.ls_read > 0) upto = std::min(upto, st.ls_first_seq);  // the thread read from there on
        if (upto > from) lost += upto - from;
    }
    return lost;
}

// ------------------------------------------------ the fault manager

// errmon's own handle on the fault manager's log, beside the monitor's: the
// monitor's thread sees a report only at its next pass, which a shutdown
// right after the command may cut off, so the run reads the log once more
// at its end.
class FmaFinalPass {
public:
    // Take the position past the reports the log holds now.
    void start() {
        if (kro_em_dlopen_fma_api() == 0) return;
        int err = 0;
        lp_ = open_fma_errlog(&err);
        if (lp_ == nullptr) return;
        unsigned long count = 0;
        if (fmd_log_xiter_ptr(lp_, FMD_LOG_SKIP | 1u, 0, nullptr, skip_rec, skip_error, nullptr, &count) != 0) {
            fmd_log_close_ptr(lp_);
            lp_ = nullptr;
        }
    }
    // The reports added since start, as the monitor would have reported them.
    std::vector<Event> finish() {
        std::vector<Event> got;
        if (lp_ == nullptr) return got;
        ArrayOptions::List none;
        ArrayOptions src(none);
        uopts_t *uo = nullptr;
        quiet_repeats([&] { uo = em_build_monitor(KRO_EM_ECC, offline_callback, src); });
        if (uo != nullptr) {
            unsigned long count = 0;
            g_offline = &got;
            quiet_repeats([&] { fmd_log_xiter_ptr(lp_, 1, 0, nullptr, proc_fma_err, skip_error, uo, &count); });
            g_offline = nullptr;
            em_free_monitor(uo);
        }
        fmd_log_close_ptr(lp_);
        lp_ = nullptr;
        return got;
    }
    ~FmaFinalPass() {
        if (lp_ != nullptr) fmd_log_close_ptr(lp_);
    }
    bool opened() const { return lp_ != nullptr; }

private:
    fmd_log_t *lp_ = nullptr;
};

// What tells two reports apart: class, time and every pair (the log's ena
// among them).
std::string fault_identity(const Event &e) {
    std::string id = e.fault_class + '\n' + std::to_string(e.time_us);
    for (auto &[k, v] : e.fault) id += '\n' + k + '=' + v;
    return id;
}

// ----------------------------------------------------- the command

int g_child_pipe[2] = {-1, -1};

extern "C" void on_child(int) {
    int saved = errno;
    char b = 1;
    ssize_t r = write(g_child_pipe[1], &b, 1);
    (void)r;
    errno = saved;
}

// Start the command with errmon's streams and environment and the default
// signal dispositions (errmon ignores SIGPIPE and catches others).
pid_t spawn(const std::vector<std::string> &command, int *err) {
    std::vector<char *> argv;
    for (const std::string &a : command) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    *err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return *err == 0 ? pid : -1;
}

int open_report(const std::string &path, const char *option, int *fd) {
    *fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (*fd < 0) return refuse(std::string(option) + " " + path + ": " + std::strerror(errno));
    return 0;
}

// ----------------------------------------------------------- report

std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // XML 1.0 allows no control characters but tab and newline.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') out += "?";
            else out.push_back(c);
        }
    }
    return out;
}

std::string seconds_text(int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(us) / 1e6);
    return buf;
}

// Whether a family of errors was watched during the run, and why not.
struct Source {
    explicit Source(const char *f) : family(f) {}
    const char *family;  // "console", "ecc", "fma"
    bool asked = false;     // the run was to watch it
    bool explicit_ = false; // asked by --type or --fail-on, not by default
    bool watched = false;
    std::string why;        // why it was not watched
    // Asked for and not watched: the run cannot say the family was clean.
    bool missing() const { return asked && !watched; }
};

struct Report {
    std::vector<std::string> command;
    std::string command_error;  // why the command could not be run
    int64_t start_us = 0, end_us = 0;
    int command_status = 0;  // exit status, or 128 + signal
    int command_signal = 0;
    unsigned fail_on = kFailDefault;
    bool no_fail = false;
    std::vector<Event> timeline;  // in time order
    size_t not_listed = 0;        // events beyond kMaxTimeline
    uint64_t lost = 0;            // events the queue could not take and the log no longer had
    uint64_t records_lost = 0;    // kernel log records of the run that nothing read
    uint64_t console_before = 0;  // console messages of --since-boot from before the start
    long long oldest_seq = -1;    // the oldest record the kernel log held (at the end)
    bool since_boot = false;
    Source sources[3] = {Source("console"), Source("ecc"), Source("fma")};
    uint64_t console = 0, fma = 0;
    int64_t ce = 0, ue = 0;
    std::vector<EccLine> modules;  // ECC difference per module (the ones that changed)
    bool ecc_watched = false;

    unsigned seen() const {
        return (console > 0 || lost > 0 ? kFailConsole : 0) | (ce > 0 ? kFailCe : 0) | (ue > 0 ? kFailUe : 0) |
               (fma > 0 ? kFailFma : 0);
    }
    bool failing() const { return (seen() & fail_on) != 0; }
    // Records lost, or a family asked for explicitly that could not be watched.
    bool incomplete() const {
        if (records_lost > 0) return true;
        for (const Source &src : sources)
            if (src.missing() && src.explicit_) return true;
        return false;
    }
    // Errors that fail the run first, then the command's own failure; a
    // command that succeeded under an incomplete watch does not pass.
    int status() const {
        if (failing() && !no_fail) return kExitHardwareErrors;
        if (command_status != 0) return command_status;
        return incomplete() ? kExitIncomplete : 0;
    }
};

std::string lost_text(const Report &r) {
    return std::to_string(r.records_lost) + " kernel log record" + (r.records_lost == 1 ? " was" : "s were") +
           " lost before errmon could read " + (r.records_lost == 1 ? "it" : "them");
}

// What makes the run incomplete, in one sentence.
std::string incomplete_text(const Report &r) {
    std::string s;
    if (r.records_lost > 0) s = lost_text(r);
    for (const Source &src : r.sources)
        if (src.missing() && src.explicit_)
            s += (s.empty() ? "" : "; ") + std::string(src.family) + " was asked for and not watched (" + src.why + ")";
    return s;
}

// The families not watched, a line each.
std::string not_watched_text(const Report &r) {
    std::string s;
    for (const Source &src : r.sources)
        if (src.missing()) s += "errmon: not watched: " + std::string(src.family) + " (" + src.why + ")\n";
    return s;
}

std::string summary_text(const Report &r) {
    std::string head;
    if (!r.command_error.empty()) head = "errmon: " + r.command[0] + ": " + r.command_error + "\n";
    head += not_watched_text(r);
    if (r.since_boot && r.oldest_seq > 0)
        head += "errmon: note: the kernel log no longer holds the records before sequence number " +
                std::to_string(r.oldest_seq) + " (logged since boot, then overwritten)\n";
    if (r.seen() == 0) {
        if (r.incomplete())
            return head + "errmon: incomplete: " + incomplete_text(r) + "; what was watched holds no hardware error\n";
        return head + "errmon: no hardware errors\n";
    }
    std::string s = head + "errmon: hardware errors while the command ran (" + seconds_text(r.end_us - r.start_us) + " s";
    if (r.console_before > 0)
        s += "; " + std::to_string(r.console_before) + " console message" + (r.console_before == 1 ? "" : "s") +
             " from before the start";
    s += "):\n";
    s += "  console  " + std::to_string(r.console) + " message" + (r.console == 1 ? "" : "s") + " matched";
    if (r.console_before > 0) s += " (" + std::to_string(r.console - r.console_before) + " while the command ran)";
    s += "\n";
    if (r.ecc_watched) {
        s += "  ecc      " + std::to_string(r.ce) + " corrected, " + std::to_string(r.ue) + " uncorrected\n";
        for (auto &m : r.modules)
            s += "           " + m.name + ": " + std::to_string(m.ce) + " corrected, " + std::to_string(m.ue) +
                 " uncorrected\n";
    }
    s += "  fma      " + std::to_string(r.fma) + " report" + (r.fma == 1 ? "" : "s") + "\n";
    if (r.lost > 0) s += "  lost     " + std::to_string(r.lost) + " events (more than errmon could hold)\n";
    if (r.incomplete()) s += "  incomplete: " + incomplete_text(r) + "\n";
    s += "timeline:\n";
    for (auto &e : r.timeline) s += "  " + format_event(e, false) + "\n";
    if (r.not_listed > 0) s += "  ... " + std::to_string(r.not_listed) + " more events not listed\n";
    if (!r.failing()) s += "errmon: none of them fails the run (--fail-on)\n";
    else if (r.no_fail) s += "errmon: not failing the run (--no-fail)\n";
    return s;
}

std::string fail_on_json(unsigned mask) {
    std::string s = "[";
    const char *names[] = {"console", "ce", "ue", "fma"};
    bool first = true;
    for (int i = 0; i < 4; ++i)
        if ((mask & (1u << i)) != 0) {
            if (!first) s += ',';
            s += json_string(names[i]);
            first = false;
        }
    return s + "]";
}

std::string json_report(const Report &r) {
    std::string s = "{\"command\":[";
    for (size_t i = 0; i < r.command.size(); ++i) s += (i > 0 ? "," : "") + json_string(r.command[i]);
    s += "],\"start\":" + json_string(iso_time(r.start_us)) + ",\"end\":" + json_string(iso_time(r.end_us));
    s += ",\"seconds\":" + seconds_text(r.end_us - r.start_us);
    s += ",\"command_status\":" + std::to_string(r.command_status);
    s += ",\"command_signal\":" + (r.command_signal != 0 ? std::to_string(r.command_signal) : std::string("null"));
    s += ",\"status\":" + std::to_string(r.status());
    s += ",\"hardware_errors\":" + std::string(r.seen() != 0 ? "true" : "false");
    s += ",\"failed\":" + std::string(r.failing() ? "true" : "false");
    s += ",\"fail_on\":" + fail_on_json(r.fail_on);
    s += ",\"counts\":{\"console\":" + std::to_string(r.console) + ",\"ce\":" + std::to_string(r.ce) +
         ",\"ue\":" + std::to_string(r.ue) + ",\"fma\":" + std::to_string(r.fma) +
         ",\"lost\":" + std::to_string(r.lost) + ",\"records_lost\":" + std::to_string(r.records_lost) + "}";
    s += ",\"incomplete\":" + std::string(r.incomplete() ? "true" : "false");
    s += ",\"command_error\":" + (r.command_error.empty() ? std::string("null") : json_string(r.command_error));
    s += ",\"sources\":[";
    for (size_t i = 0; i < 3; ++i) {
        const Source &src = r.sources[i];
        s += std::string(i > 0 ? "," : "") + "{\"family\":" + json_string(src.family) +
             ",\"asked\":" + (src.asked ? "true" : "false") + ",\"watched\":" + (src.watched ? "true" : "false") +
             ",\"reason\":" + (src.missing() ? json_string(src.why) : std::string("null")) + "}";
    }
    s += "]";
    s += ",\"ecc_watched\":" + std::string(r.ecc_watched ? "true" : "false") + ",\"modules\":[";
    for (size_t i = 0; i < r.modules.size(); ++i)
        s += std::string(i > 0 ? "," : "") + "{\"name\":" + json_string(r.modules[i].name) +
             ",\"ce\":" + std::to_string(r.modules[i].ce) + ",\"ue\":" + std::to_string(r.modules[i].ue) + "}";
    s += "],\"timeline\":[";
    for (size_t i = 0; i < r.timeline.size(); ++i) s += (i > 0 ? "," : "") + format_event(r.timeline[i], true);
    s += "],\"not_listed\":" + std::to_string(r.not_listed) + "}\n";
    return s;
}

// JUnit XML: a test case for the command's own status, then one per family
// (a failure when its errors fail the run, skipped when the family was not
// watched by default, an error when it was asked for and not watched or the
// watch lost records).  The command's case holds the run's time, so the
// cases add up to the suite's.
std::string junit_report(const Report &r) {
    struct Case {
        std::string name;
        bool errors = false, fails = false;
        std::string message;
        Family family = Family::Console;
        bool ecc = false;
        std::string error;    // the case could not be decided
        std::string skipped;  // why the family was not watched
        std::string time = "0.000";
        bool command = false;
    };
    std::string t = seconds_text(r.end_us - r.start_us);
    std::vector<Case> cases;
    Case cmd;
    cmd.name = "command";
    cmd.command = true;
    cmd.time = t;
    cmd.fails = true;
    if (!r.command_error.empty()) {
        cmd.errors = true;
        cmd.message = "could not be run: " + r.command_error;
    } else if (r.command_signal != 0) {
        cmd.errors = true;
        cmd.message = std::string("ended by signal ") + std::to_string(r.command_signal) + " (" +
                      strsignal(r.command_signal) + ")";
    } else if (r.command_status != 0) {
        cmd.errors = true;
        cmd.message = "exited with status " + std::to_string(r.command_status);
    }
    cases.push_back(cmd);
    Case console;
    console.name = "console";
    console.errors = r.console > 0 || r.lost > 0;
    console.fails = (r.fail_on & kFailConsole) != 0;
    console.message = std::to_string(r.console) + " console messages matched" +
                      (r.lost > 0 ? ", " + std::to_string(r.lost) + " events lost" : "");
    if (r.records_lost > 0) console.error = lost_text(r);
    cases.push_back(console);
    Case ecc;
    ecc.name = "ecc";
    ecc.errors = r.ce > 0 || r.ue > 0;
    ecc.fails = ((r.fail_on & kFailCe) != 0 && r.ce > 0) || ((r.fail_on & kFailUe) != 0 && r.ue > 0);
    ecc.message = std::to_string(r.ce) + " corrected, " + std::to_string(r.ue) + " uncorrected memory errors";
    ecc.family = Family::Ecc;
    ecc.ecc = true;
    cases.push_back(ecc);
    Case fma;
    fma.name = "fma";
    fma.errors = r.fma > 0;
    fma.fails = (r.fail_on & kFailFma) != 0;
    fma.message = std::to_string(r.fma) + " fault-manager reports";
    fma.family = Family::Fma;
    cases.push_back(fma);
    for (size_t i = 0; i < 3; ++i) {
        const Source &src = r.sources[i];
        Case &c = cases[i + 1];
        if (!src.missing()) continue;
        std::string why = "not watched: " + src.why;
        if (src.explicit_) c.error = c.error.empty() ? why : c.error + "; " + why;
        else if (c.error.empty() && !c.errors) c.skipped = why;
    }

    int failures = 0, errors = 0, skipped = 0;
    for (auto &c : cases) {
        failures += c.errors && c.fails;
        errors += !c.error.empty();
        skipped += !c.skipped.empty();
    }
    const std::string n = std::to_string(cases.size());
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<testsuites name=\"errmon run\" tests=\"" + n + "\" failures=\"" + std::to_string(failures) +
         "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + t +
         "\">\n";
    s += "  <testsuite name=\"hardware errors\" tests=\"" + n + "\" failures=\"" + std::to_string(failures) +
         "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + t +
         "\" timestamp=\"" + xml_escape(iso_time(r.start_us)) + "\">\n";
    s += "    <properties><property name=\"command\" value=\"";
    for (size_t i = 0; i < r.command.size(); ++i) s += (i > 0 ? " " : "") + xml_escape(r.command[i]);
    s += "\"/></properties>\n";
    for (auto &c : cases) {
        std::string lines;
        if (!c.command)
            for (auto &e : r.timeline)
                if (e.family == c.family) lines += format_event(e, false) + "\n";
        if (c.ecc)
            for (auto &m : r.modules)
                lines += m.name + ": " + std::to_string(m.ce) + " corrected, " + std::to_string(m.ue) + " uncorrected\n";
        s += "    <testcase classname=\"errmon.hardware\" name=\"" + c.name + "\" time=\"" + c.time + "\"";
        if (!c.errors && c.error.empty() && c.skipped.empty()) {
            s += "/>\n";
            continue;
        }
        s += ">\n";
        if (!c.skipped.empty()) s += "      <skipped message=\"" + xml_escape(c.skipped) + "\"/>\n";
        if (!c.error.empty()) {
            std::string type = r.records_lost > 0 && c.name == "console" ? "incomplete" : "not-watched";
            s += "      <error type=\"" + type + "\" message=\"" + xml_escape(c.error) + "\">" + xml_escape(c.error) +
                 "</error>\n";
        }
        if (!c.errors) {
        } else if (c.fails) {
            s += "      <failure type=\"" + c.name + "\" message=\"" + xml_escape(c.message) + "\">" +
                 xml_escape(lines) + "</failure>\n";
        } else {
            s += "      <system-out>" + xml_escape(c.message + "\n" + lines) + "</system-out>\n";
        }
        s += "    </testcase>\n";
    }
    s += "  </testsuite>\n</testsuites>\n";
    return s;
}

// -------------------------------------------------------------- run

int run(int argc, char **argv) {
    RunOptions o;
    o.m.type = KRO_EM_ALL;
    o.m.shipped_by_default = true;
    std::vector<option> longopts = monitor_long_options();
    longopts.push_back({"since-boot", no_argument, nullptr, kOptSinceBoot});
    longopts.push_back({"fail-on", required_argument, nullptr, kOptFailOn});
    longopts.push_back({"no-fail", no_argument, nullptr, kOptNoFail});
    longopts.push_back({"json", required_argument, nullptr, kOptJson});
    longopts.push_back({"junit", required_argument, nullptr, kOptJunit});
    longopts.push_back({"log", required_argument, nullptr, kOptLog});
    longopts.push_back({"metrics", required_argument, nullptr, kOptMetrics});
    std::string shortopts = std::string("+") + kMonitorShortOptions;
    ParseResult pr = parse_options(argc, argv, run_cmd, shortopts.c_str(), longopts, [&](int c, const char *arg) {
        switch (c) {
        case kOptSinceBoot: o.since_boot = true; return 0;
        case kOptFailOn: return parse_fail_on(arg, o.fail_on);
        case kOptNoFail: o.no_fail = true; return 0;
        case kOptJson: o.json_file = arg; return 0;
        case kOptJunit: o.junit_file = arg; return 0;
        case kOptLog: o.log_file = arg; return 0;
        case kOptMetrics: o.metrics_file = arg; return *arg != '\0' ? 0 : usage_error("empty --metrics");
        default: break;
        }
        int rc = monitor_option(o.m, c, arg);
        return rc < 0 ? usage_error("unexpected option") : rc;
    });
    if (pr.done) return pr.status;
    if (pr.operands.empty()) return usage_error("no command given (errmon run [OPTIONS] -- COMMAND [ARGS...])");
    o.command = pr.operands;

    // A stop signal from now on is seen (before the command starts: it is
    // not started).
    install_stop_signals();
    CheckedMonitor cm;
    if (int rc = check_monitor(o.m, cm); rc != 0) return rc;
    int log_fd = -1, json_fd = -1, junit_fd = -1;
    if (!o.log_file.empty())
        if (int rc = open_report(o.log_file, "--log", &log_fd); rc != 0) return rc;
    if (!o.json_file.empty())
        if (int rc = open_report(o.json_file, "--json", &json_fd); rc != 0) return rc;
    if (!o.junit_file.empty())
        if (int rc = open_report(o.junit_file, "--junit", &junit_fd); rc != 0) return rc;
    MetricsFile metrics;
    if (int rc = metrics.open(o.metrics_file); rc != 0) return rc;

    Report r;
    r.command = o.command;
    r.fail_on = o.fail_on != 0 ? o.fail_on : kFailDefault;
    r.no_fail = o.no_fail;
    bool ecc = cm.type != KRO_EM_GEN && cm.ecc_counters;
    bool fma = ecc && kro_is_fma_enabled() == 1;
    r.ecc_watched = ecc && !fma;

    bool console = cm.console;
    ArrayOptions::List keys;
    for (auto &opt : cm.options)
        if (opt.first != KRO_EM_OPT_INTERVAL) keys.push_back(opt);

    LogPass start_pass = console ? read_kernel_log(nullptr, nullptr) : LogPass{};
    long long last_seq_before = start_pass.last;
    r.oldest_seq = start_pass.first;
    r.since_boot = o.since_boot;
    kro_ecc_info_t *start_ei = nullptr;
    if (r.ecc_watched) quiet_repeats([&] { start_ei = kro_get_ecc_info(); });

    if (pipe2(g_child_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return failure(std::string("pipe: ") + std::strerror(errno));
    struct sigaction sa = {};
    sa.sa_handler = on_child;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);

    EventQueue &q = session_queue();
    std::vector<int> ids = register_monitors(cm, fma);
    if (ids.empty() && (console || fma)) return kExitFailure;
    FmaFinalPass fma_pass;
    if (fma) fma_pass.start();

    // What is watched, and why not.
    const bool type_ecc = o.m.type != KRO_EM_GEN;
    Source &s_console = r.sources[0], &s_ecc = r.sources[1], &s_fma = r.sources[2];
    s_console.asked = console;
    s_console.explicit_ = (o.m.type_given && o.m.type != KRO_EM_ECC) || !o.m.keys.empty() ||
                          (o.fail_on & kFailConsole) != 0;
    s_console.watched = start_pass.opened;
    if (!start_pass.opened) s_console.why = std::string("the kernel log cannot be read: ") + std::strerror(start_pass.err);
    s_ecc.asked = type_ecc;
    s_ecc.explicit_ = (o.m.type_given && type_ecc) || (o.fail_on & (kFailCe | kFailUe)) != 0;
    s_ecc.watched = fma || (r.ecc_watched && start_ei != nullptr);
    s_ecc.why = !cm.ecc_counters ? "this machine has no memory ECC counters: no EDAC memory controller"
                                 : "the memory ECC counters could not be read";
    s_fma.asked = type_ecc;
    s_fma.explicit_ = (o.fail_on & kFailFma) != 0;
    s_fma.watched = fma && fma_pass.opened();
    s_fma.why = !fma ? "no fault manager's log on this machine: rasdaemon does not record"
                     : "the fault manager's log could not be opened";

    r.start_us = now_us();
    metrics.model().declare_keys(keys);
    for (const Source &src : r.sources)
        metrics.model().set_source(src.family, src.asked && src.watched, src.asked ? src.why : "not asked for");
    if (start_ei != nullptr) metrics.model().add(ecc_snapshot_event(start_ei, r.start_us));
    if (console && !ids.empty()) metrics.watch_loss(ids.front());
    metrics.begin();
    if (stop_signal() != 0) {
        shutdown_within(ids, -1);
        return 128 + stop_signal();
    }
    int err = 0;
    pid_t child = spawn(o.command, &err);
    if (child < 0) {
        // Reported as a run whose command could not start: the report
        // files say so too.
        r.command_error = std::strerror(err);
        r.command_status = err == ENOENT ? kExitCannotRun : kExitNotExecutable;
    }

    std::vector<Event> live;
    // ECC: what changed since the snapshot before, as an event at time t.
    kro_ecc_info_t *prev_ei = start_ei != nullptr ? kro_dup_ecc_info(start_ei) : nullptr;
    const int64_t interval_us = (o.m.has_interval ? o.m.interval : 4) * 1000000LL;
    int64_t next_check = now_us() + interval_us;
    auto check_ecc = [&](int64_t t) {
        if (prev_ei == nullptr) return;
        kro_ecc_info_t *cur = nullptr;
        quiet_repeats([&] { cur = kro_get_ecc_info(); });
        if (cur == nullptr) return;
        Event e = ecc_difference_event(prev_ei, cur, t);
        if (!e.modules.empty()) q.push({e});
        kro_free_ecc_info(prev_ei);
        prev_ei = cur;
    };
    LineBuffer log;
    bool log_failed = false;
    auto take_events = [&] {
        for (std::vector<Event> batch; !(batch = q.take(256)).empty();)
            for (Event &e : batch) {
                if (log_fd >= 0 && !log_failed) log.add(format_event(e, true));
                metrics.model().add(e);
                metrics.changed();
                live.push_back(std::move(e));
            }
        metrics.model().set_unwritten(q.dropped());
        metrics.tick();
        // A file takes what it is given: write it all (the record of a run
        // that is killed).
        if (log_fd >= 0 && !log_failed && !log.empty())
            log_failed = log.write(log_fd, -1, o.log_file.c_str()) != WriteResult::Ok;
    };

    int wstatus = 0;
    for (; child > 0;) {
        struct pollfd p[3] = {{stop_fd(), POLLIN, 0}, {q.notify_fd(), POLLIN, 0}, {g_child_pipe[0], POLLIN, 0}};
        int wait_ms = -1;
        if (prev_ei != nullptr) {
            int64_t now = now_us();
            if (now >= next_check) {
                check_ecc(now);
                next_check = now + interval_us;
            }
            wait_ms = static_cast<int>((next_check - now + 999) / 1000);
        }
        wait_ms = metrics.timeout_ms(wait_ms);
        if (::poll(p, 3, wait_ms) < 0 && errno != EINTR) break;
        if ((p[0].revents & POLLIN) != 0) {
            char buf[64];
            while (read(stop_fd(), buf, sizeof buf) > 0) {
            }
            // The command decides how to end; ^C from the terminal reached it already.
            if (!stop_from_terminal()) kill(child, stop_signal());
        }
        if ((p[1].revents & POLLIN) != 0) q.clear_notify();
        take_events();
        if ((p[2].revents & POLLIN) != 0) {
            char buf[64];
            while (read(g_child_pipe[0], buf, sizeof buf) > 0) {
            }
        }
        pid_t w = waitpid(child, &wstatus, WNOHANG);
        if (w == child) break;
        if (w < 0 && errno != EINTR) break;
    }
    r.end_us = now_us();
    if (child < 0) {
    } else if (WIFEXITED(wstatus)) {
        r.command_status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.command_signal = WTERMSIG(wstatus);
        r.command_status = 128 + r.command_signal;
    }

    // The last ECC snapshot belongs to the run.
    check_ecc(r.end_us);
    shutdown_within(ids, -1);
    take_events();
    r.lost = q.dropped();
    if (fma) {
        std::set<std::string> reported;
        for (auto &e : live)
            if (e.family == Family::Fma) reported.insert(fault_identity(e));
        for (Event &e : fma_pass.finish()) {
            if (e.family != Family::Fma || !reported.insert(fault_identity(e)).second) continue;
            if (log_fd >= 0 && !log_failed) log.add(format_event(e, true));
            metrics.model().add(e);
            live.push_back(std::move(e));
        }
        if (log_fd >= 0 && !log_failed && !log.empty())
            log_failed = log.write(log_fd, -1, o.log_file.c_str()) != WriteResult::Ok;
    }

    // The ECC difference of the whole run: the first snapshot and the last.
    if (start_ei != nullptr && prev_ei != nullptr) {
        Event whole = ecc_difference_event(start_ei, prev_ei, r.end_us);
        r.modules = whole.modules;
        r.ce = whole.ce;
        r.ue = whole.ue;
        if (o.since_boot) {
            Event e = ecc_snapshot_event(start_ei, r.start_us);
            e.before_start = true;
            if (e.ce != 0 || e.ue != 0) {
                r.ce += e.ce;
                r.ue += e.ue;
                live.push_back(std::move(e));
            }
        }
    }
    kro_free_ecc_info(prev_ei);
    kro_free_ecc_info(start_ei);

    // The kernel log once more: what the console thread did not see, and
    // with --since-boot what was there before the start.
    if (console) {
        std::set<uint64_t> reported;
        for (auto &e : live)
            if (e.seq) reported.insert(*e.seq);
        ArrayOptions src(keys);
        uopts_t *uo = nullptr;
        quiet_repeats([&] { uo = em_build_monitor(KRO_EM_GEN, offline_callback, src); });
        std::vector<Event> again;
        LogPass end_pass;
        if (uo != nullptr) {
            end_pass = read_kernel_log(uo, &again);
            em_free_monitor(uo);
        }
        r.records_lost = records_lost(ids.front(), last_seq_before, end_pass);
        // What --since-boot could report began with the oldest record left at the end.
        if (end_pass.first >= 0) r.oldest_seq = end_pass.first;
        for (Event &e : again) {
            if (!e.seq || reported.count(*e.seq) != 0) continue;
            bool before = static_cast<long long>(*e.seq) <= last_seq_before;
            if (before && !o.since_boot) continue;
            e.before_start = before;
            if (before) ++r.console_before;
            if (log_fd >= 0 && !log_failed) log.add(format_event(e, true));
            if (!before) metrics.model().add(e);
            reported.insert(*e.seq);
            live.push_back(std::move(e));
        }
        if (log_fd >= 0 && !log_failed && !log.empty())
            log_failed = log.write(log_fd, -1, o.log_file.c_str()) != WriteResult::Ok;
    }

    metrics.model().set_records_lost(r.records_lost);
    metrics.finish();
    for (const Event &e : live) {
        if (e.family == Family::Console) ++r.console;
        else if (e.family == Family::Fma) ++r.fma;
    }
    std::stable_sort(live.begin(), live.end(), [](const Event &a, const Event &b) { return a.time_us < b.time_us; });
    if (live.size() > kMaxTimeline) {
        r.not_listed = live.size() - kMaxTimeline;
        live.resize(kMaxTimeline);
    }
    r.timeline = std::move(live);

    bool report_failed = log_failed;
    std::string summary = summary_text(r);
    if (write_all(STDERR_FILENO, summary, "standard error") == WriteResult::Failed) report_failed = true;
    if (json_fd >= 0 && write_all(json_fd, json_report(r), o.json_file.c_str()) != WriteResult::Ok) report_failed = true;
    if (junit_fd >= 0 && write_all(junit_fd, junit_report(r), o.junit_file.c_str()) != WriteResult::Ok)
        report_failed = true;
    for (int fd : {log_fd, json_fd, junit_fd})
        if (fd >= 0 && close(fd) != 0) {
            std::fprintf(stderr, "errmon: closing a report: %s\n", std::strerror(errno));
            report_failed = true;
        }
    int status = r.status();
    // A report that could not be written must not pass for a clean run.
    if (report_failed && status == 0) status = kExitFailure;
    return status;
}

}  // namespace

}  // namespace errmon
