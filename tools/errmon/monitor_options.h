// monitor_options.h - the options that say what a monitor watches, shared
// by watch and run, and the checks that run before a monitor is registered:
// errmon refuses a configuration the library would accept and then watch
// nothing with (a missing or empty configuration file, an invalid
// expression, an interval out of range).
#ifndef ERRMON_MONITOR_OPTIONS_H
#define ERRMON_MONITOR_OPTIONS_H

#include <getopt.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errmon_int.h"
#include "linux_host.h"
#include "viradode.h"

namespace errmon {

// Where a bare configuration file name is looked for, and only there (not
// in the current directory): the administrator's directory, then the
// shipped files.
const char *admin_conf_dir();
const char *shipped_conf_dir();

// Longest interval accepted, in seconds (the library's own limit).
inline constexpr long long kMaxInterval = 86400;

struct MonitorOptions {
    int type = KRO_EM_GEN;
    bool type_given = false;
    // (KRO_EM_OPT_KEYWORD, REGEX_KEY or CONF_FILE, value) in command-line
    // order; --conf-dir and --shipped-conf add their files where they stand.
    std::vector<std::pair<int, std::string>> keys;
    bool has_interval = false;
    int interval = 0;
    std::string root;  // --root: host files under this directory
    bool shipped_by_default = false;  // no key given: take the shipped set (run)
    bool strict = false;  // --strict: every warning about the keys refuses them
};

// Option codes of the long-only options (above any character).
enum : int {
    kOptConfDir = 0x100,
    kOptShippedConf,
    kOptRoot,
    kOptStrict,
    kOptFirstFree,  // first code free for a command's own options
};

// Short options "t:k:r:c:i:" and the long ones of MonitorOptions.
inline constexpr const char *kMonitorShortOptions = "t:k:r:c:i:";
std::vector<option> monitor_long_options();
inline constexpr const char *kMonitorOptionHelp =
    "  -t, --type=gen|ecc|all console keys (gen, the default), memory ECC errors, or both\n"
    "  -k, --keyword=K        report console messages whose lower-cased text contains K\n"
    "  -r, --regex=R          report console messages matching the expression R\n"
    "  -c, --conf=FILE        the key groups of a configuration file; a bare name is\n"
    "                         looked for in /etc/viradode/ and among the shipped files\n"
    "      --conf-dir=DIR     every *.conf file of DIR, in name order\n"
    "      --shipped-conf     every configuration file shipped with errmon\n"
    "  -i, --interval=S       seconds between ECC counter checks (1 to 86400, default 4)\n"
    "      --root=DIR         read /sys and /dev below DIR (a copy of another machine)\n"
    "      --strict           refuse (exit 2) what is otherwise a warning: a key whose\n"
    "                         '|', '?', '{,n}' or \\w-like escape is literal here, a\n"
    "                         configuration file's broken lines\n";

// Take one option of the table; 0, an exit status, or -1 when code is not
// one of them.
int monitor_option(MonitorOptions &m, int code, const char *arg);

// What a checked monitor is registered with.
struct CheckedMonitor {
    int type = KRO_EM_GEN;
    ArrayOptions::List options;  // keys and resolved file paths, then the interval
    bool console = false;        // some thread reads the kernel log
    bool ecc_counters = false;   // the machine has ECC counters (or the fault manager)
    std::unique_ptr<vhost::LinuxHost> rooted;  // installed host of --root
};

// Check everything before registering: 0, or the exit status after one
// message naming the file and line, or the key, and why.  Installs the
// host of --root.  Prints a single notice when an ECC monitor finds no ECC
// counters on this machine.
int check_monitor(const MonitorOptions &m, CheckedMonitor &out);

// Run f (a registration) with the harness's messages captured, then print
// those that do not repeat what check_monitor said already (the syntax
// errors of a configuration file it warned about).
void quiet_repeats(const std::function<void()> &f);

// Resolve a configuration file name as check_monitor does: a name with a
// slash when it exists as given, a bare name in admin_conf_dir() or else
// shipped_conf_dir(); "" when none exists.
std::string resolve_conf(const std::string &name);

// Check keys and files (expressions valid, files found and loadable),
// replacing each file name by its resolved path: 0, or 2 after the message.
// A key that does not mean what it seems to (regdialect::surprises) and a
// file's lines with syntax errors are warned about; strict refuses them.
int check_keys(std::vector<std::pair<int, std::string>> &keys, bool strict = false);

// Check one configuration file: 0, or 2 after the message.
int check_conf_file(const std::string &path, bool strict = false);
// Check one regular-expression key: 0, or 2 after the message.
int check_regex_key(const std::string &key, const std::string &where, bool strict = false);

}  // namespace errmon

#endif
