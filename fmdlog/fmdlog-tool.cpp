// fmdlog: list and summarise a fault manager's error log (our own log or
// rasdaemon's error database), and add reports to our own log.
//
//   fmdlog list [--class PATTERN] [--since TIME] [--json] [LOG]
//   fmdlog summary [--class PATTERN] [--since TIME] [--json] [LOG]
//   fmdlog append LOG CLASS [name=value]...
//
// LOG defaults to the Linux error log: $VIRADODE_RAS_DB when set and not
// empty, else rasdaemon's database.  Exit status: 0 success, 1 the log could
// not be read (missing, damaged: a listing ends with the error), 2 usage.
// The manual page (man/fmdlog.1.scd) describes the output.
#include <fnmatch.h>
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <ctime>
#include <exception>
#include <map>
#include <string>

#include "fmd_log.h"

namespace {

constexpr const char *kVersion = "fmdlog 2";
constexpr const char *kRasDefaultDb = "/var/lib/rasdaemon/ras-mc_event.db";

constexpr const char *kUsage =
    "usage: fmdlog list [--class PATTERN] [--since TIME] [--json] [LOG]\n"
    "       fmdlog summary [--class PATTERN] [--since TIME] [--json] [LOG]\n"
    "       fmdlog append LOG CLASS [name=value]...\n"
    "       fmdlog --help | --version\n";

constexpr const char *kHelp =
    "List and summarise a fault manager's error log: the library's own log or\n"
    "rasdaemon's error database.\n"
    "\n"
    "Commands:\n"
    "  list      every record: id, time, class, then its pairs\n"
    "  summary   records per class and per memory label (counts include err_count)\n"
    "  append    add one report of CLASS to LOG (created when missing)\n"
    "\n"
    "Options of list and summary:\n"
    "  -c, --class PATTERN  only classes matching the shell pattern\n"
    "  -s, --since TIME     only records at or after TIME: @SECONDS,\n"
    "                       YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS] (local time)\n"
    "  -j, --json           one JSON object per record (summary: one object)\n"
    "  -h, --help           this text\n"
    "  -V, --version        the version\n"
    "\n"
    "LOG defaults to $VIRADODE_RAS_DB when set and not empty, else\n"
    "/var/lib/rasdaemon/ras-mc_event.db.  Exit status: 0 success, 1 the log\n"
    "could not be read or is damaged, 2 usage error.\n";

// A failure on the log, "fmdlog: LOG: why": the library's text may end with
// the file's name as its detail, which is not said twice.
void log_error(const char *log, const char *msg) {
    std::string_view m(msg);
    std::string tail = std::string(": ") + log;
    if (m.size() > tail.size() && m.substr(m.size() - tail.size()) == tail) m.remove_suffix(tail.size());
    std::fprintf(stderr, "fmdlog: %s: %.*s\n", log, static_cast<int>(m.size()), m.data());
}

int usage_error(const char *what) {
    if (what != nullptr) std::fprintf(stderr, "fmdlog: %s\n", what);
    std::fputs(kUsage, stderr);
    return 2;
}

// s with every byte outside printable ASCII as \xNN and a backslash as \\.
std::string escaped(const char *s) {
    std::string out;
    if (s == nullptr) return out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; ++p) {
        if (*p == '\\') {
            out += "\\\\";
        } else if (*p < 0x20 || *p > 0x7e) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(*p));
            out += buf;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

// s as a JSON string (bytes outside printable ASCII as \u00NN).
std::string json_string(const char *s) {
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s != nullptr ? s : ""); *p != '\0';
         ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20 || *p > 0x7e) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(*p));
            out += buf;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out + "\"";
}

bool parse_u64(const char *s, uint64_t &v) {
    if (*s == '\0') return false;
    for (const char *p = s; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long x = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    v = x;
    return true;
}

// TIME of --since as seconds since the epoch.
bool parse_since(const char *s, int64_t *out) {
    uint64_t v = 0;
    if (s[0] == '@') {
        if (!parse_u64(s + 1, v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
        *out = static_cast<int64_t>(v);
        return true;
    }
    struct tm tm {};
    const char *end = strptime(s, "%Y-%m-%d", &tm);
    if (end == nullptr) return false;
    if (*end == ' ' || *end == 'T') {
        const char *t = strptime(end + 1, "%H:%M:%S", &tm);
        if (t == nullptr) t = strptime(end + 1, "%H:%M", &tm);
        end = t;
    }
    if (end == nullptr || *end != '\0') return false;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return false;
    *out = static_cast<int64_t>(t);
    return true;
}

struct Filter {
    const char *cls = nullptr;
    bool since_set = false;
    int64_t since = 0;

    bool keeps(const fmlog_rec_t *rp) const {
        if (cls != nullptr && fnmatch(cls, rp->fr_class, 0) != 0) return false;
        if (since_set && static_cast<int64_t>(rp->fr_sec) < since) return false;
        return true;
    }
};

void print_list(const nvlist_t *nvl, int indent) {
    for (nvpair_t *p = nvlist_next_nvpair(nvl, nullptr); p != nullptr; p = nvlist_next_nvpair(nvl, p)) {
        std::printf("%*s%s = ", indent, "", escaped(nvpair_name(p)).c_str());
        switch (nvpair_type(p)) {
        case NVP_TYPE_UINT64: {
            uint64_t v = 0;
            nvpair_value_uint64(p, &v);
            std::printf("%" PRIu64 "\n", v);
            break;
        }
        case NVP_TYPE_STRING: {
            const char *s = nullptr;
            nvpair_value_string(p, &s);
            std::printf("\"%s\"\n", escaped(s).c_str());
            break;
        }
        case NVP_TYPE_NVLIST: {
            nvlist_t *sub = nullptr;
            nvpair_value_nvlist(p, &sub);
            std::printf("{\n");
            print_list(sub, indent + 4);
            std::printf("%*s}\n", indent, "");
            break;
        }
        }
    }
}

std::string json_list(const nvlist_t *nvl) {
    std::string out = "{";
    bool first = true;
    for (nvpair_t *p = nvlist_next_nvpair(nvl, nullptr); p != nullptr; p = nvlist_next_nvpair(nvl, p)) {
        if (!first) out += ",";
        first = false;
        out += json_string(nvpair_name(p)) + ":";
        switch (nvpair_type(p)) {
        case NVP_TYPE_UINT64: {
            uint64_t v = 0;
            nvpair_value_uint64(p, &v);
            out += std::to_string(v);
            break;
        }
        case NVP_TYPE_STRING: {
            const char *s = nullptr;
            nvpair_value_string(p, &s);
            out += json_string(s);
            break;
        }
        case NVP_TYPE_NVLIST: {
            nvlist_t *sub = nullptr;
            nvpair_value_nvlist(p, &sub);
            out += json_list(sub);
            break;
        }
        }
    }
    return out + "}";
}

struct ListState {
    Filter filter;
    bool json = false;
};

int print_rec(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    auto *st = static_cast<ListState *>(arg);
    if (!st->filter.keeps(rp)) return 0;
    if (st->json) {
        std::printf("{\"id\":%" PRIu64 ",\"sec\":%" PRIu64 ",\"nsec\":%" PRIu64 ",\"class\":%s,\"pairs\":%s}\n",
                    rp->fr_id, rp->fr_sec, rp->fr_nsec, json_string(rp->fr_class).c_str(),
                    json_list(rp->fr_nvl).c_str());
        return 0;
    }
    std::printf("%" PRIu64 " %" PRIu64 ".%09" PRIu64 " %s\n", rp->fr_id, rp->fr_sec, rp->fr_nsec,
                escaped(rp->fr_class).c_str());
    print_list(rp->fr_nvl, 4);
    return 0;
}

// The memory classes whose "detector" is a memory label.
bool memory_class(const char *cls) {
    static const char *const kMem[] = {"ereport.cpu.edac.ce",    "ereport.cpu.edac.ue",
                                       "ereport.cpu.edac.deferred", "ereport.cpu.edac.fatal",
                                       "ereport.cpu.mce.mem-ce", "ereport.cpu.mce.mem-ue",
                                       "ereport.cpu.extlog.ce",  "ereport.cpu.extlog.ue",
                                       "ereport.cpu.mem.poison"};
    for (const char *m : kMem)
        if (std::strcmp(cls, m) == 0) return true;
    return false;
}

struct SummaryState {
    Filter filter;
    std::map<std::string, uint64_t> classes, labels;
    uint64_t total = 0;
};

int count_rec(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    auto *st = static_cast<SummaryState *>(arg);
    if (!st->filter.keeps(rp)) return 0;
    // An EDAC event stands for err_count errors.
    uint64_t n = 1, c = 0;
    if (std::strncmp(rp->fr_class, "ereport.cpu.edac.", 17) == 0 &&
        nvlist_lookup_uint64(rp->fr_nvl, "err_count", &c) == 0 && c > 0 && c < (uint64_t{1} << 32))
        n = c;
    st->classes[rp->fr_class] += n;
    st->total += n;
    const char *det = nullptr;
    if (memory_class(rp->fr_class) && nvlist_lookup_string(rp->fr_nvl, "detector", &det) == 0)
        st->labels[det] += n;
    return 0;
}

// A malformed record or a table not read: said, with what and why, and
// the listing goes on.
int bad_rec(fmd_log_t *lp, int err, void *) {
    std::fprintf(stderr, "fmdlog: %s\n", fmd_log_errmsg(lp, err));
    return 0;
}

void print_summary(const SummaryState &st, bool json) {
    if (json) {
        std::string out = "{\"total\":" + std::to_string(st.total) + ",\"classes\":{";
        bool first = true;
        for (auto &[k, v] : st.classes) {
            out += (first ? "" : ",") + json_string(k.c_str()) + ":" + std::to_string(v);
            first = false;
        }
        out += "},\"labels\":{";
        first = true;
        for (auto &[k, v] : st.labels) {
            out += (first ? "" : ",") + json_string(k.c_str()) + ":" + std::to_string(v);
            first = false;
        }
        std::printf("%s}}\n", out.c_str());
        return;
    }
    std::printf("%-40s %10s\n", "class", "count");
    for (auto &[k, v] : st.classes) std::printf("%-40s %10" PRIu64 "\n", escaped(k.c_str()).c_str(), v);
    std::printf("%-40s %10" PRIu64 "\n", "total", st.total);
    if (!st.labels.empty()) {
        std::printf("\n%-40s %10s\n", "memory label", "count");
        for (auto &[k, v] : st.labels) std::printf("%-40s %10" PRIu64 "\n", escaped(k.c_str()).c_str(), v);
    }
}

std::string default_log() {
    const char *env = std::getenv("VIRADODE_RAS_DB");
    return env != nullptr && *env != '\0' ? env : kRasDefaultDb;
}

// Read the whole log with rec_cb: 0, or 1 after the error was reported.
int read_log(const std::string &log, fmd_log_rec_f *rec_cb, void *arg) {
    int err = 0;
    fmd_log_t *lp = fmd_log_open(FMD_LOG_VERSION, log.c_str(), &err);
    if (lp == nullptr) {
        log_error(log.c_str(), fmd_log_errmsg(nullptr, err));
        return 1;
    }
    int rc = fmd_log_xiter(lp, 0, 0, nullptr, rec_cb, bad_rec, arg, nullptr);
    if (rc != 0) {
        std::fflush(stdout);
        log_error(log.c_str(), fmd_log_errmsg(lp, fmd_log_errno(lp)));
    }
    fmd_log_close(lp);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "fmdlog: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return rc != 0 ? 1 : 0;
}

int do_read(const char *cmd, int argc, char **argv) {
    static const struct option opts[] = {
        {"class", required_argument, nullptr, 'c'}, {"since", required_argument, nullptr, 's'},
        {"json", no_argument, nullptr, 'j'},        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Filter filter;
    bool json = false;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "+c:s:jh", opts, nullptr)) != -1) {
        switch (c) {
        case 'c': filter.cls = optarg; break;
        case 's':
            if (!parse_since(optarg, &filter.since)) return usage_error("--since: not a time");
            filter.since_set = true;
            break;
        case 'j': json = true; break;
        case 'h': std::fputs(kUsage, stdout); std::fputs(kHelp, stdout); return 0;
        default: return usage_error(nullptr);
        }
    }
    if (argc - optind > 1) return usage_error("too many arguments");
    std::string log = optind < argc ? argv[optind] : default_log();
    if (std::strcmp(cmd, "list") == 0) {
        ListState st{filter, json};
        return read_log(log, print_rec, &st);
    }
    SummaryState st;
    st.filter = filter;
    int rc = read_log(log, count_rec, &st);
    if (rc == 0) print_summary(st, json);
    return rc;
}

int do_append(int argc, char **argv) {
    if (argc < 3) return usage_error("append: LOG and CLASS expected");
    const char *log = argv[1];
    const char *cls = argv[2];
    nvlist_t *nvl = nullptr;
    if (nvlist_alloc(&nvl, 0, 0) != 0) {
        std::fprintf(stderr, "fmdlog: out of memory\n");
        return 1;
    }
    int err = nvlist_add_string(nvl, "class", cls);
    for (int i = 3; i < argc && err == 0; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        if (eq == nullptr || eq == argv[i]) {
            std::fprintf(stderr, "fmdlog: %s: expected name=value\n", argv[i]);
            nvlist_free(nvl);
            return 2;
        }
        std::string name(argv[i], static_cast<size_t>(eq - argv[i]));
        uint64_t v = 0;
        err = parse_u64(eq + 1, v) ? nvlist_add_uint64(nvl, name.c_str(), v)
                                   : nvlist_add_string(nvl, name.c_str(), eq + 1);
    }
    if (err == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        err = fmd_log_append(log, cls, static_cast<uint64_t>(ts.tv_sec), static_cast<uint64_t>(ts.tv_nsec), nvl);
    }
    nvlist_free(nvl);
    if (err != 0) {
        log_error(log, fmd_log_errmsg(nullptr, err));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    static const struct option opts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // Options before the command; "+" stops at the command.
    while ((c = getopt_long(argc, argv, "+hV", opts, nullptr)) != -1) {
        switch (c) {
        case 'h': std::fputs(kUsage, stdout); std::fputs(kHelp, stdout); return 0;
        case 'V': std::printf("%s\n", kVersion); return 0;
        default: return usage_error(nullptr);
        }
    }
    if (optind >= argc) return usage_error("a command is expected");
    const char *cmd = argv[optind];
    int sub_argc = argc - optind;
    char **sub_argv = argv + optind;
    try {
        if (std::strcmp(cmd, "list") == 0 || std::strcmp(cmd, "summary") == 0)
            return do_read(cmd, sub_argc, sub_argv);
        if (std::strcmp(cmd, "append") == 0) return do_append(sub_argc, sub_argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fmdlog: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "fmdlog: %s: unknown command\n", cmd);
    std::fputs(kUsage, stderr);
    return 2;
}
