// The monitor options of watch and run and their checks: see
// monitor_options.h.
#include "monitor_options.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "host.h"
#include "krotest.h"
#include "regdialect.h"

#ifndef VIRADODE_ADMIN_CONF_DIR
// Used when the build names no directory. resolve_conf looks here before it looks in the shipped
// directory.
#define VIRADODE_ADMIN_CONF_DIR "/etc/viradode"
#endif

namespace errmon {

namespace {

// The catch-all file of the shipped set; it goes last so that the specific
// files name the key of a message first.
constexpr const char *kCatchAll = "hardware-error.conf";

// Keys and files together: the registration passes at most this many.
constexpr size_t kMaxKeys = 64;

// Callback for monitors that are built only to have the loader parse their keys and are then
// freed.
void ignore_event(em_event_t *) {}

// Harness messages emitted while f runs, captured instead of printed.
// Only the levels the harness would show are kept (KROTEST_VERBOSE: 1 adds
// VERBOSE, 2 DEBUG).
template <class F>
std::vector<std::string> captured_during(F f) {
    // With the variable unset or not a number the level is 0, and messages up to KRO_MSG_INFO are
    // kept.
    const char *v = std::getenv("KROTEST_VERBOSE");
    int verbose = v != nullptr ? std::atoi(v) : 0;
    int max_level = verbose >= 2 ? KRO_MSG_DEBUG : verbose >= 1 ? KRO_MSG_VERBOSE : KRO_MSG_INFO;
    krotest_capture_start();
    // f runs between start and stop, so it must not throw, or the capture would stay on.
    f();
    // The texts are copied while the capture is still on, so the result does not depend on the
    // harness's storage.
    std::vector<std::string> out;
    for (size_t i = 0, n = krotest_captured_count(); i < n; ++i) {
        const char *t = krotest_captured_text(i);
        int level = krotest_captured_level(i);
        if (t != nullptr && level >= KRO_MSG_ERROR && level <= max_level) out.emplace_back(t);
    }
    krotest_capture_stop();
    return out;
}

std::string trim_newline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Every *.conf of dir in name order (the catch-all last); false with errno
// when the directory cannot be read.
bool conf_files_of(const std::string &dir, std::vector<std::string> &out) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The length test leaves out a file named just ".conf", which has no name before the
        // suffix.
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".conf") == 0) names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        bool ca = a == kCatchAll, cb = b == kCatchAll;
        // When exactly one of the two is the catch-all, the other sorts first; otherwise the names
        // decide. hardware-error.conf, zfs.conf and edac.conf come out as edac.conf, zfs.conf,
        // hardware-error.conf. The sort is needed because readdir promises no order.
        return ca != cb ? cb : a < b;
    });
    std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (auto &n : names) out.push_back(prefix + n);
    return true;
}

int add_dir(MonitorOptions &m, const std::string &dir, const char *option) {
    std::vector<std::string> files;
    if (!conf_files_of(dir, files))
        return refuse(std::string(option) + " " + dir + ": " + std::strerror(errno));
    for (auto &f : files) m.keys.emplace_back(KRO_EM_OPT_CONF_FILE, f);
    return 0;
}

bool has_upper(const std::string &s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The kernel log a console thread opens, as a path of this machine.
std::string kernel_log_path() {
    // Under --root the path is shown as it lies below that root. For another kind of host the cast
    // gives null and the usual path is named. The result is only used in messages.
    if (auto *lh = dynamic_cast<vhost::LinuxHost *>(&vhost::host())) return lh->host_path("/dev/kmsg");
    return "/dev/kmsg";
}

// The numbers of the lines of a configuration file that the library's
// loader finds broken, each line loaded on its own (through a memory file),
// so that the tool and the library agree on what is broken; at most
// kMaxLineChecks lines of a file of at most 1 MiB are looked at.
constexpr size_t kMaxLineChecks = 10000;

// An empty result also means that the check could not be made; line_list then gives no text and
// the caller's message goes out without line numbers.
std::vector<size_t> broken_lines(const std::string &path) {
    std::vector<size_t> out;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size > (1 << 20)) return out;
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    // The loader takes a path, not a buffer. A memory file reached through /proc/self/fd gives it
    // one without leaving anything on disk.
    int mfd = memfd_create("errmon-line", MFD_CLOEXEC);
    if (mfd < 0) {
        std::fclose(f);
        return out;
    }
    std::string one = "/proc/self/fd/" + std::to_string(mfd);
    ArrayOptions::List opts = {{KRO_EM_OPT_CONF_FILE, one}};
    char *line = nullptr;
    size_t cap = 0;
    for (size_t no = 1; no <= kMaxLineChecks; ++no) {
        ssize_t n = getline(&line, &cap, f);
        if (n < 0) break;
        // Emptied first, or the tail of a longer line before would remain behind a shorter one.
        // pwrite at offset 0 does not depend on the file position.
        if (ftruncate(mfd, 0) != 0 || pwrite(mfd, line, static_cast<size_t>(n), 0) != n) break;
        ArrayOptions src(opts);
        uopts_t *uo = nullptr;
        std::vector<std::string> said = captured_during([&] { uo = em_build_monitor(KRO_EM_GEN, ignore_event, src); });
        if (uo != nullptr) em_free_monitor(uo);
        for (auto &t : said)
            if (t.find("Syntax error") != std::string::npos) {
                // One entry per line, however many messages it caused; the break leaves only the
                // loop over the messages.
                out.push_back(no);
                break;
            }
    }
    // getline reuses and grows this one buffer for all lines, so it is freed once after the loop,
    // even when no line was read.
    std::free(line);
    close(mfd);
    std::fclose(f);
    return out;
}

// " (line 3)", " (lines 3, 7, 9 and 4 more)", or "" when unknown.
std::string line_list(const std::vector<size_t> &lines) {
    if (lines.empty()) return "";
    std::string s = lines.size() == 1 ? " (line " : " (lines ";
    size_t shown = std::min<size_t>(lines.size(), 5);
    for (size_t i = 0; i < shown; ++i) s += (i > 0 ? ", " : "") + std::to_string(lines[i]);
    if (lines.size() > shown) s += " and " + std::to_string(lines.size() - shown) + " more";
    return s + ")";
}

}  // namespace

const char *admin_conf_dir() { return VIRADODE_ADMIN_CONF_DIR; }
const char *shipped_conf_dir() { return em_shipped_conf_dir(); }

// The codes are those monitor_option switches on, so the two must be changed together. The list
// has no all-zero last entry, which getopt_long needs; it has to be added before the array is
// used.
std::vector<option> monitor_long_options() {
    return {
        {"type", required_argument, nullptr, 't'},
        {"keyword", required_argument, nullptr, 'k'},
        {"regex", required_argument, nullptr, 'r'},
        {"conf", required_argument, nullptr, 'c'},
        {"conf-dir", required_argument, nullptr, kOptConfDir},
        {"shipped-conf", no_argument, nullptr, kOptShippedConf},
        {"interval", required_argument, nullptr, 'i'},
        {"root", required_argument, nullptr, kOptRoot},
        {"strict", no_argument, nullptr, kOptStrict},
    };
}

// Returns 0 when the option was taken, -1 when it is not one of these and is left to the caller,
// and otherwise the status of the message already given. Keys, expressions and files go into one
// list in the order of the command line.
int monitor_option(MonitorOptions &m, int code, const char *arg) {
    std::string v = arg != nullptr ? arg : "";
    switch (code) {
    case 't':
        if (v == "gen") m.type = KRO_EM_GEN;
        else if (v == "ecc") m.type = KRO_EM_ECC;
        else if (v == "all") m.type = KRO_EM_ALL;
        else return usage_error("bad --type '" + v + "' (gen, ecc or all)");
        // Tells a --type that was given from the default value of type.
        m.type_given = true;
        return 0;
    case 'k':
        if (v.empty()) return usage_error("empty --keyword");
        if (has_upper(v))
            return refuse("keyword '" + v +
                          "' has upper-case letters and can never match: keywords are looked for in the "
                          "lower-cased message, write them in lower case");
        m.keys.emplace_back(KRO_EM_OPT_KEYWORD, v);
        return 0;
    case 'r':
        if (v.empty()) return usage_error("empty --regex");
        m.keys.emplace_back(KRO_EM_OPT_REGEX_KEY, v);
        return 0;
    case 'c':
        if (v.empty()) return usage_error("empty --conf");
        m.keys.emplace_back(KRO_EM_OPT_CONF_FILE, v);
        return 0;
    case kOptConfDir:
        if (v.empty()) return usage_error("empty --conf-dir");
        // The directory is read now, so files added to it later are not part of this monitor.
        return add_dir(m, v, "--conf-dir");
    case kOptShippedConf:
        return add_dir(m, shipped_conf_dir(), "--shipped-conf: the shipped configuration directory");
    case 'i': {
        long long n = 0;
        // The range is checked on the long long, so the cast to int below loses nothing.
        if (!parse_number(arg, 1, kMaxInterval, &n))
            return usage_error("bad --interval '" + v + "' (a whole number of seconds from 1 to 86400)");
        m.has_interval = true;
        m.interval = static_cast<int>(n);
        return 0;
    }
    case kOptRoot:
        if (v.empty()) return usage_error("empty --root");
        m.root = v;
        return 0;
    case kOptStrict:
        m.strict = true;
        return 0;
    default:
        return -1;
    }
}

// Left out are the loader's remarks on reading a file and its syntax errors, which check_conf_file
// has already reported in its own words. Everything else goes to standard error, but only after f
// has returned.
void quiet_repeats(const std::function<void()> &f) {
    for (const std::string &t : captured_during(f))
        if (t.find("Syntax error in error monitor conf file") == std::string::npos &&
            t.find("Reading error monitor config file") == std::string::npos)
            std::fprintf(stderr, "errmon: %s\n", trim_newline(t).c_str());
}

// A name with a slash is taken as it stands. A bare name is looked for in the administrator's
// directory first, so a file there takes the place of a shipped one of the same name. Only
// existence is tested; check_conf_file looks at type and access.
std::string resolve_conf(const std::string &name) {
    struct stat st;
    if (name.find('/') != std::string::npos) return stat(name.c_str(), &st) == 0 ? name : "";
    // Never the current directory: a file planted there is not taken.
    for (const char *dir : {admin_conf_dir(), shipped_conf_dir()}) {
        std::string p = std::string(dir) + "/" + name;
        if (stat(p.c_str(), &st) == 0) return p;
    }
    return "";
}

int check_regex_key(const std::string &key, const std::string &where, bool strict) {
    char reason[256] = "";
    switch (regdialect::check_key(key.c_str(), reason, sizeof reason)) {
    case regdialect::Check::Ok: {
        // Valid, but perhaps not what its writer meant.
        std::vector<std::string> said = regdialect::surprises(key.c_str());
        // Under --strict the first surprise refuses the key; otherwise all of them are printed as
        // warnings and the key is accepted. An empty where stands for a key from the command line,
        // which needs no file name in front.
        for (const std::string &t : said) {
            std::string text = (where.empty() ? "" : where + ": ") + "regular-expression key '" + key + "': " + t;
            if (strict) return refuse(text + " (refused: --strict)");
            std::fprintf(stderr, "errmon: warning: %s\n", text.c_str());
        }
        return 0;
    }
    case regdialect::Check::NoMemory:
        return refuse((where.empty() ? "" : where + ": ") + "regular-expression key '" + key +
                      "' could not be checked: out of memory");
    case regdialect::Check::Refused:
        break;
    }
    // Reached only for a refused key, where reason holds the checker's explanation.
    return refuse((where.empty() ? "" : where + ": ") + "regular-expression key '" + key + "' is not valid: " +
                  reason + " (see errmon(1))");
}

int check_conf_file(const std::string &path, bool strict) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return refuse("configuration file " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return refuse("configuration file " + path + " is a directory (--conf-dir takes a directory)");
    // Refused before the open below, since opening a FIFO for reading would wait for a writer.
    if (!S_ISREG(st.st_mode)) return refuse("configuration file " + path + " is not a regular file");
    // Opened only to learn whether this process may read it, so that the message can give the
    // system's reason. The loader opens the file again by its path.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse("configuration file " + path + " cannot be read: " + std::strerror(errno));
    close(fd);

    // Load it with the library's own loader, which the monitor will use.
    ArrayOptions::List one = {{KRO_EM_OPT_CONF_FILE, path}};
    ArrayOptions src(one);
    uopts_t *uo = nullptr;
    std::vector<std::string> said = captured_during([&] { uo = em_build_monitor(KRO_EM_GEN, ignore_event, src); });
    // The loader's own texts: one per line it could not parse.
    std::vector<std::string> errors;
    for (auto &t : said)
        if (t.find("Reading") == std::string::npos) errors.push_back(trim_newline(t));
    // One file was passed in, so exactly one set of keys must come out; any other number means
    // that the load failed.
    if (uo == nullptr || uo->uo_ncfkeys != 1) {
        if (uo != nullptr) em_free_monitor(uo);
        return refuse("configuration file " + path + " could not be loaded" +
                      (errors.empty() ? "" : ": " + errors.front()));
    }
    // cf and its strings belong to uo, so em_free_monitor has to wait until the last use. The
    // loops below therefore stop through rc instead of returning.
    const cfkeys_t *cf = uo->uo_cfkeys[0];
    size_t groups = 0;
    int rc = 0;
    // Both levels end with a null pointer: a list of groups, each a list of strings.
    for (char ***g = cf->cf_keywords; rc == 0 && g != nullptr && *g != nullptr; ++g) {
        ++groups;
        for (char **k = *g; rc == 0 && *k != nullptr; ++k)
            if (has_upper(*k))
                rc = refuse("configuration file " + path + ": keyword '" + *k +
                            "' has upper-case letters and can never match (keywords are looked for in the "
                            "lower-cased message)");
    }
    for (char ***g = cf->cf_regex_keys; rc == 0 && g != nullptr && *g != nullptr; ++g) {
        ++groups;
        for (char **k = *g; rc == 0 && *k != nullptr; ++k) rc = check_regex_key(*k, "configuration file " + path, strict);
    }
    em_free_monitor(uo);
    if (rc != 0) return rc;
    // Each line is loaded again on its own for this, so it is done only when the whole file gave
    // errors.
    std::string where = errors.empty() ? "" : line_list(broken_lines(path));
    // A file without a single group is refused even without --strict, since it could never match a
    // message. Syntax errors beside valid groups only give a warning.
    if (groups == 0) {
        std::string why = errors.empty() ? "it has no KEYWORDS: or REGEX_KEY: line"
                                         : std::to_string(errors.size()) +
                                               " lines are not KEYWORDS: or REGEX_KEY: lines of quoted strings" + where;
        return refuse("configuration file " + path + " has no valid key group: " + why +
                      " (is it a configuration file?)");
    }
    if (!errors.empty() && strict)
        return refuse("configuration file " + path + ": " + std::to_string(errors.size()) + " line" +
                      (errors.size() == 1 ? "" : "s") + " with syntax errors" + where + " (refused: --strict)");
    if (!errors.empty())
        std::fprintf(stderr, "errmon: warning: configuration file %s: %zu line%s with syntax errors ignored%s\n",
                     path.c_str(), errors.size(), errors.size() == 1 ? "" : "s", where.c_str());
    return 0;
}

// Keywords pass through unchecked, as monitor_option has already refused those with upper-case
// letters. The first key that fails ends the check.
int check_keys(std::vector<std::pair<int, std::string>> &keys, bool strict) {
    for (auto &[code, value] : keys) {
        if (code == KRO_EM_OPT_REGEX_KEY) {
            if (int rc = check_regex_key(value, "", strict); rc != 0) return rc;
        } else if (code == KRO_EM_OPT_CONF_FILE) {
            std::string path = resolve_conf(value);
            if (path.empty())
                return refuse("configuration file " + value + ": No such file or directory" +
                              (value.find('/') == std::string::npos
                                   ? std::string(" in ") + admin_conf_dir() + "/ or " + shipped_conf_dir() +
                                         "/ (a bare name is looked for there only; ./" + value +
                                         " names a file of the current directory)"
                                   : std::string()));
            if (int rc = check_conf_file(path, strict); rc != 0) return rc;
            // The resolved path replaces the bare name, so that the monitor loads the very file
            // checked here and the name is not looked up a second time.
            value = path;
        }
    }
    return 0;
}

int check_monitor(const MonitorOptions &m, CheckedMonitor &out) {
    if (!m.root.empty()) {
        struct stat st;
        if (stat(m.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return refuse("--root " + m.root + ": not a directory");
        out.rooted = std::make_unique<vhost::LinuxHost>(m.root);
        // Done before the steps below, which ask the host for its counters and its log. The host
        // is passed as a plain pointer and out.rooted owns it, so out must live as long as that
        // host is in use.
        vhost::set_host(out.rooted.get());
    }
    std::vector<std::pair<int, std::string>> keys = m.keys;
    // The shipped files step in only when no key was given and console messages are wanted; a
    // single --keyword is enough to keep them out. This comes before the test for type gen, which
    // would otherwise refuse the empty list.
    if (keys.empty() && m.shipped_by_default && m.type != KRO_EM_ECC) {
        MonitorOptions tmp;
        if (int rc = add_dir(tmp, shipped_conf_dir(), "the shipped configuration directory"); rc != 0) return rc;
        keys = tmp.keys;
    }
    if (m.type == KRO_EM_GEN && keys.empty())
        return usage_error("type gen needs at least one --keyword, --regex, --conf, --conf-dir or --shipped-conf");
    // A monitor is registered with its keys as arguments: at most this many
    // (match builds its monitor from a list, without a limit).
    if (keys.size() > kMaxKeys)
        return usage_error("too many keys and configuration files (at most " + std::to_string(kMaxKeys) + ")");
    if (int rc = check_keys(keys, m.strict); rc != 0) return rc;

    out.type = m.type;
    if (m.type != KRO_EM_GEN) {
        // The counters (or the fault manager's log) must be there; the
        // library would otherwise say so at every check.
        bool have = kro_is_fma_enabled() == 1;
        // Either source will do: the fault manager's log, or else a snapshot of the counters. The
        // snapshot is taken only to see whether there is one.
        if (!have) {
            kro_ecc_info_t *ei = nullptr;
            // What the library says here is dropped, because the failure or the notice below tells
            // the user the same.
            captured_during([&] { ei = kro_get_ecc_info(); });
            have = ei != nullptr;
            kro_free_ecc_info(ei);
        }
        out.ecc_counters = have;
        if (!have) {
            // Without counters and without keys nothing is left to watch, so it is a failure. With
            // keys the monitor goes on as type gen, after a notice.
            if (keys.empty())
                return failure("this machine has no memory ECC counters (no EDAC memory controller under " +
                               (out.rooted ? out.rooted->host_path("/sys/devices/system/edac/mc")
                                           : std::string("/sys/devices/system/edac/mc")) +
                               ") and no key was given: nothing to watch");
            std::fprintf(stderr,
                         "errmon: notice: this machine has no memory ECC counters (no EDAC memory controller); "
                         "watching console messages only\n");
            out.type = KRO_EM_GEN;
        }
    }

    // Must be read before the keys are moved into out.options below.
    out.console = !keys.empty();
    if (out.console) {
        // A trial open, closed again at once, so that a log that cannot be read is reported here
        // with its reason and not after the monitor has been registered.
        int fd = vhost::host().log_open(devLog);
        if (fd < 0) {
            // Saved first, because building the message may change errno.
            int err = errno;
            std::string what = "cannot open the kernel log " + kernel_log_path() + ": " + std::strerror(err);
            if (err == EACCES || err == EPERM)
                what += " (run errmon as root, or give it CAP_SYSLOG; kernel.dmesg_restrict may forbid other users)";
            else if (err == ENOENT)
                what += " (this system offers no kernel log device)";
            return failure(what);
        }
        vhost::host().log_close(fd);
    }
    out.options = std::move(keys);
    // Added after the limit on keys was tested, so the interval does not count towards the 64.
    if (m.has_interval) out.options.emplace_back(KRO_EM_OPT_INTERVAL, std::to_string(m.interval));
    return 0;
}

}  // namespace errmon
