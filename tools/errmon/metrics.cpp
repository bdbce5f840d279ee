// The metrics model, its text exposition and the textfile writer (see
// metrics.h).
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "commands.h"
#include "output.h"

#ifndef VIRADODE_VERSION
// Stands in when the build sets no version. It must not be empty, because sample leaves out labels
// with empty values and viradode_build_info would lose its version label.
#define VIRADODE_VERSION "unknown"
#endif

namespace errmon {

namespace {

// Configuration files are bounded by the library at 1 MiB; a class is
// looked for no further.
constexpr size_t kMaxConfBytes = 1 << 20;

// Due times are measured on this clock because it does not jump when the wall clock is set. Only
// the difference of two readings means anything.
int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // Tested before the continuation bytes are read, so that a sequence cut off by the end of the
    // text is refused without reading past it.
    if (n == 0 || i + n > s.size()) return 0;
    unsigned lo = 0x80, hi = 0xbf;  // the second byte's range
    // A smaller second byte would be an overlong form of a code point below U+0800. The limit for
    // 0xf0 does the same below U+10000, and the one for 0xf4 stops at U+10FFFF.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
    for (size_t k = 1; k < n; ++k) {
        unsigned b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
    }
    return n;
}

// Both sides are lowered, so either may be in mixed case. The bytes go through unsigned char
// because tolower is not defined for negative values other than EOF.
bool has_prefix_nocase(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(p[i])))
            return false;
    return true;
}

// The first non-empty string of a group's line after its prefix, as the
// library reads it (a backslash before a double quote is dropped).
std::string first_string(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] != '"') ++i;
        if (i >= s.size()) break;
        // Each quoted string starts afresh, so in "" "edac " the empty first string is passed over
        // and the second is returned with its trailing space. A string without a closing quote
        // runs to the end of the line.
        std::string out;
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') ++i;
            out.push_back(s[i]);
        }
        ++i;  // the closing quote
        if (!out.empty()) return out;
    }
    return {};
}

// Events hold microseconds and the metrics want seconds: 1500000 gives 1.500000.
std::string seconds(int64_t us) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(us) / 1e6);
    return buf;
}

// The help text is written as it stands, so it must hold no newline or backslash, which the text
// format would want escaped. Call it before the samples of its metric.
void header(std::string &out, const char *name, const char *type, const char *help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// name{k="v",...} value, labels with empty values left out.
void sample(std::string &out, const char *name, std::initializer_list<std::pair<const char *, std::string>> labels,
            const std::string &value) {
    out += name;
    bool first = true;
    for (const auto &[k, v] : labels) {
        if (v.empty()) continue;
        // The brace opens at the first label that has a value, not at the first label. With
        // controller 0, an empty label and type corrected the result is
        // {controller="0",type="corrected"}, and with no values at all no braces are written.
        out += first ? '{' : ',';
        first = false;
        out += k;
        out += "=\"";
        out += metric_label_value(v);
        out += '"';
    }
    if (!first) out += '}';
    out += ' ';
    out += value;
    out += '\n';
}

}  // namespace

std::string metric_label_value(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        size_t n = utf8_length(s, i);
        if (c == '\\' || c == '"' || c == '\n') {
            ++i;
        } else if (n == 0) {
            // Only one byte is skipped, so that valid text after a bad byte survives: a, 0xff, b
            // becomes a, U+FFFD, b.
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Reads the file line by line and carries the last class comment forward to the groups below it. A
// file that cannot be opened gives an empty map, the same as a file without groups.
std::map<std::string, std::string> conf_key_classes(const std::string &path) {
    std::map<std::string, std::string> classes;
    std::ifstream in(path);
    std::string line, current;
    size_t read = 0;
    while (read < kMaxConfBytes && std::getline(in, line)) {
        // The newline that getline removed is counted too. The limit is tested before each line,
        // so the line that crosses it is still taken whole.
        read += line.size() + 1;
        std::string_view l = line;
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (!l.empty() && l.front() == '#') {
            l.remove_prefix(1);
            while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
            if (l.rfind("class:", 0) != 0) continue;
            l.remove_prefix(6);
            while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
            while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) l.remove_suffix(1);
            // The class holds for all groups up to the next class line; other comments leave it
            // alone. Any other word, "none" included, clears it.
            current = l == "uncorrected" || l == "corrected" ? std::string(l) : std::string();
            continue;
        }
        size_t skip = has_prefix_nocase(l, "KEYWORDS:") ? 9 : has_prefix_nocase(l, "REGEX_KEY:") ? 10 : 0;
        if (skip == 0) continue;
        std::string key = first_string(l.substr(skip));
        // emplace keeps the first entry, so when two groups begin with the same string the class
        // of the earlier one stands.
        if (!key.empty()) classes.emplace(key, current);
    }
    return classes;
}

std::string console_family(const std::optional<std::string> &file) {
    if (!file || file->empty()) return "keys";
    // For a name without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name. /etc/viradode/edac.conf gives edac.
    std::string base = file->substr(file->rfind('/') + 1);
    if (base.size() > 5 && base.compare(base.size() - 5, 5, ".conf") == 0) base.resize(base.size() - 5);
    return base;
}

// ------------------------------------------------------------ model

const std::string &Metrics::key_class(const std::string &file, const std::string &key) {
    // Each file is parsed once, at its first use here or in declare_keys, and then served from
    // classes_. A class comment edited later is not seen by this object.
    auto it = classes_.find(file);
    if (it == classes_.end()) it = classes_.emplace(file, conf_key_classes(file)).first;
    // Static, because the function returns a reference that has to outlive the call.
    static const std::string none;
    auto k = it->second.find(key);
    return k == it->second.end() ? none : k->second;
}

void Metrics::declare_keys(const ArrayOptions::List &options) {
    for (const auto &[code, value] : options) {
        if (code == KRO_EM_OPT_KEYWORD || code == KRO_EM_OPT_REGEX_KEY) {
            // The same pair that add forms for an event without a file, so the first such message
            // raises this series instead of starting a second one.
            console_.try_emplace({"keys", ""}, 0);
        } else if (code == KRO_EM_OPT_CONF_FILE) {
            std::string family = console_family(value);
            auto it = classes_.find(value);
            if (it == classes_.end()) it = classes_.emplace(value, conf_key_classes(value)).first;
            // A file in which no group was found still gets one series, without a class.
            // try_emplace leaves a count that is already there untouched, so groups that share a
            // class do no harm.
            if (it->second.empty()) console_.try_emplace({family, ""}, 0);
            for (const auto &kc : it->second) console_.try_emplace({family, kc.second}, 0);
        }
    }
}

void Metrics::set_source(const std::string &source, bool watched, const std::string &why) {
    // The reason is dropped for a watched source, and render then leaves out its reason label.
    sources_[source] = {watched, watched ? std::string() : why};
}

void Metrics::add(const Event &e) {
    switch (e.family) {
    case Family::Console: {
        const std::string cls = e.file && e.key ? key_class(*e.file, *e.key) : std::string();
        ++console_[{console_family(e.file), cls}];
        last_error_us_ = std::max(last_error_us_, e.time_us);
        return;
    }
    case Family::Fma:
        ++faults_[e.fault_class];
        last_error_us_ = std::max(last_error_us_, e.time_us);
        return;
    case Family::Ecc: break;
    }
    bool rose = false;
    for (const EccLine &l : e.modules) {
        Module &m = modules_[{l.controller, l.label.has_value(), l.label.value_or("")}];
        // Turns a reading into a counter that only rises. Snapshots of 5, 8 and then 2 export 5, 8
        // and 10: the first is taken as it is, the second adds 3, and the fall to 2 is read as a
        // restart from zero that adds 2. A difference adds only its increases.
        auto count = [&](uint64_t &exported, uint64_t &raw, int64_t v) {
            if (e.difference) {
                if (l.gone) return;
                // An entry that appeared counts from zero.
                if (v > 0) exported += static_cast<uint64_t>(v), rose = true;
                // raw follows the change as well, so that a later full snapshot is compared with
                // the right count. A decrease lowers raw, never below zero, but leaves the
                // exported counter alone.
                raw = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(raw) + v));
                return;
            }
            uint64_t u = static_cast<uint64_t>(std::max<int64_t>(0, v));
            // Counts found at the first sight of a module are older errors, so they do not set
            // rose and the time of the last error stays as it was.
            if (!m.seen) exported = u;
            else if (u >= raw) exported += u - raw, rose = rose || u > raw;
            else exported += u, rose = rose || u > 0;  // the count was reset
            raw = u;
        };
        count(m.ce, m.raw_ce, l.ce);
        count(m.ue, m.raw_ue, l.ue);
        // Set only after both calls, since each of them tests it to recognise the module's first
        // snapshot.
        m.seen = true;
    }
    if (rose) last_error_us_ = std::max(last_error_us_, e.time_us);
}

void Metrics::set_records_lost(uint64_t n) { records_lost_ = std::max(records_lost_, n); }
void Metrics::set_unwritten(uint64_t n) { unwritten_ = std::max(unwritten_, n); }

std::string Metrics::render(int64_t now_us) const {
    std::string o;
    header(o, "viradode_build_info", "gauge", "The errmon build writing these metrics.");
    sample(o, "viradode_build_info", {{"version", VIRADODE_VERSION}}, "1");
    header(o, "viradode_up", "gauge", "1 while errmon watches, 0 once it stopped.");
    sample(o, "viradode_up", {}, up_ ? "1" : "0");
    header(o, "viradode_metrics_updated_timestamp_seconds", "gauge",
           "When errmon last wrote this file (at least every 30 seconds while it runs).");
    sample(o, "viradode_metrics_updated_timestamp_seconds", {}, seconds(now_us));
    header(o, "viradode_source_watched", "gauge",
           "Whether a source of hardware errors is watched (console, ecc, fma), and why not.");
    for (const auto &[src, w] : sources_) {
        // Once stopped, every source reads 0 with one common reason, whatever set_source recorded.
        // The stored state is not changed, so a later set_running(true) brings it back.
        bool watched = up_ && w.first;
        sample(o, "viradode_source_watched", {{"source", src}, {"reason", !up_ ? "errmon stopped" : w.second}},
               watched ? "1" : "0");
    }
    header(o, "viradode_console_messages_total", "counter",
           "Console messages matched, by configuration file family and severity class.");
    for (const auto &[k, n] : console_)
        sample(o, "viradode_console_messages_total", {{"family", k.first}, {"class", k.second}}, std::to_string(n));
    header(o, "viradode_memory_errors_total", "counter",
           "Memory ECC errors per module (controller and label; no label: not attributed to a module).");
    for (const auto &[k, m] : modules_) {
        // A negative controller means not known; the empty text makes sample leave the label out.
        std::string controller = std::get<0>(k) >= 0 ? std::to_string(std::get<0>(k)) : std::string();
        for (auto [type, n] : {std::pair<const char *, uint64_t>{"corrected", m.ce}, {"uncorrected", m.ue}})
            sample(o, "viradode_memory_errors_total",
                   {{"controller", controller}, {"label", std::get<2>(k)}, {"type", type}}, std::to_string(n));
    }
    header(o, "viradode_fault_reports_total", "counter", "Fault-manager reports, by class.");
    for (const auto &[cls, n] : faults_)
        sample(o, "viradode_fault_reports_total", {{"class", cls.empty() ? "unknown" : cls}}, std::to_string(n));
    header(o, "viradode_kernel_records_lost_total", "counter",
           "Kernel log records the console monitor lost before it could read them.");
    sample(o, "viradode_kernel_records_lost_total", {}, std::to_string(records_lost_));
    header(o, "viradode_events_unwritten_total", "counter", "Events errmon could not write to its output.");
    sample(o, "viradode_events_unwritten_total", {}, std::to_string(unwritten_));
    // Left out until an error has been seen, because a value of 0 would read as an error in 1970.
    if (last_error_us_ > 0) {
        header(o, "viradode_last_error_timestamp_seconds", "gauge", "When the last hardware error was seen.");
        sample(o, "viradode_last_error_timestamp_seconds", {}, seconds(last_error_us_));
    }
    return o;
}

// ------------------------------------------------------------- file

bool MetricsFile::replace(const std::string &path, const std::string &text, bool quiet) {
    size_t slash = path.rfind('/');
    // The temporary file must be in the target's own directory, since rename cannot cross file
    // systems. A path without a slash uses the current directory.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // Not *.prom: the collector never reads a half-written file.
    std::string tmp = dir + "/." + base + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        if (!quiet) std::fprintf(stderr, "errmon: --metrics %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // mkostemp creates the file readable by its owner only, so the mode is widened before the
    // rename makes it visible under its real name.
    bool ok = fchmod(fd, 0644) == 0 && write_all(fd, text, path.c_str()) == WriteResult::Ok;
    // Kept at once, because close and unlink may overwrite errno before the message is printed.
    int err = errno;
    if (close(fd) != 0 && ok) ok = false, err = errno;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
    if (!ok) {
        unlink(tmp.c_str());
        if (!quiet) std::fprintf(stderr, "errmon: --metrics %s: %s\n", path.c_str(), std::strerror(err));
    }
    return ok;
}

int MetricsFile::open(const std::string &path) {
    if (path.empty()) return 0;
    path_ = path;
    // The trial write must not claim that errmon is watching yet; begin sets the flag back.
    model_.set_running(false);
    return write_now() ? 0 : kExitUsage;
}

void MetricsFile::begin() {
    if (!active()) return;
    model_.set_running(true);
    write_now();
}

bool MetricsFile::write_now() {
    // Both are set before the outcome is known, so a failed write waits for the next event or
    // refresh instead of being retried at every tick.
    last_write_ms_ = monotonic_ms();
    dirty_ = false;
    // A failing file is said once; errmon goes on with its other outputs.
    bool ok = replace(path_, model_.render(now_us()), warned_);
    if (!ok) warned_ = true;
    return ok;
}

int MetricsFile::timeout_ms(int timeout_ms) const {
    if (!active()) return timeout_ms;
    // With a change pending and the last write 400 ms ago, 600 ms are left; without a change,
    // 29600 ms. An overdue write gives 0, so the poll returns at once.
    int64_t due = last_write_ms_ + (dirty_ ? kMinGapMs : kRefreshMs);
    int64_t left = std::max<int64_t>(0, due - monotonic_ms());
    if (console_id_ >= 0) left = std::min<int64_t>(left, kMinGapMs);  // records lost are looked at
    return timeout_ms < 0 ? static_cast<int>(left) : static_cast<int>(std::min<int64_t>(left, timeout_ms));
}

void MetricsFile::tick() {
    if (!active()) return;
    if (console_id_ >= 0) {
        kro_em_log_stats_t st{};
        // Only a higher count marks the file as changed. A steady one would otherwise cause a
        // write every second.
        if (kro_em_log_stats(console_id_, &st) == 0 && st.ls_lost > model_.records_lost()) {
            model_.set_records_lost(st.ls_lost);
            dirty_ = true;
        }
    }
    int64_t since = monotonic_ms() - last_write_ms_;
    // The same two limits as in timeout_ms, so a caller woken by that time-out finds its write due
    // here.
    if (since >= kRefreshMs || (dirty_ && since >= kMinGapMs)) write_now();
}

void MetricsFile::finish() {
    if (!active()) return;
    model_.set_running(false);
    write_now();
}

void begin_watch_metrics(MetricsFile &f, const CheckedMonitor &cm, const std::vector<int> &ids) {
    if (!f.active()) return;
    Metrics &m = f.model();
    const char *not_asked = "not asked for (--type gen)";
    bool asked = cm.type != KRO_EM_GEN;
    bool fma = asked && cm.ecc_counters && kro_is_fma_enabled() == 1;
    m.set_source("console", cm.console, "no console keys (--type ecc)");
    m.set_source("ecc", asked && cm.ecc_counters,
                 asked ? "this machine has no memory ECC counters (no EDAC memory controller)" : not_asked);
    m.set_source("fma", fma, asked ? "no fault manager's log on this machine" : not_asked);
    m.declare_keys(cm.options);
    // The first snapshot gives the modules their series before any new error arrives. It is not
    // taken where the fault manager's log is the source.
    if (asked && cm.ecc_counters && !fma) {
        kro_ecc_info_t *ei = nullptr;
        quiet_repeats([&] { ei = kro_get_ecc_info(); });
        if (ei != nullptr) m.add(ecc_snapshot_event(ei, now_us()));
        kro_free_ecc_info(ei);
    }
    // Takes the first id to be the console monitor's, so the ids must be passed in that order.
    if (cm.console && !ids.empty()) f.watch_loss(ids.front());
    // Comes last because it writes the file at once: sources, declared keys and first counts are
    // then all in the first version that says viradode_up 1.
    f.begin();
}

}  // namespace errmon
