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

constexpr const char *kAppendHelp =
    "usage: fmdlog append LOG CLASS [name=value]...\n"
    "\n"
    "Add one report of CLASS, stamped with the current time, to the library's\n"
    "own log LOG (created when missing).  Its pairs are \"class\" and the pairs\n"
    "given: values of decimal digits only are unsigned 64-bit integers, others\n"
    "strings.  Only a file without tables or our own log is written: another\n"
    "program's database (rasdaemon's, whatever its name) is refused.\n"
    "\n"
    "  -h, --help           this text\n"
    "\n"
    "Exit status: 0 appended, 1 not written, 2 usage error.\n";

constexpr const char *kHelp =
    "List and summarise a fault manager's error log: the library's own log or\n"
    "rasdaemon's error database.\n"
    "\n"
    "Commands:\n"
    "  list      every record: id, time, class, then its pairs\n"
    "  summary   errors and records per class and per memory label (an EDAC\n"
    "            event counts as its err_count errors and as one record)\n"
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

// The largest integer every JSON reader keeps exactly (a double's 53 bits).
constexpr uint64_t kJsonExact = uint64_t{1} << 53;

// An integer pair as text, or in JSON: a register or an address of a
// rasdaemon record in hexadecimal ("0x9c00004001010090", in JSON a string);
// a signed column of rasdaemon signed; an id, and any number that a
// double would round, as a JSON string of its decimal digits.
std::string int_value(const char *table, const char *name, uint64_t v, bool json) {
    char buf[32];
    int kind = table != nullptr ? fmd_log_ras_column(table, name) : -1;
    if (kind == FMD_LOG_COL_REGISTER) {
        std::snprintf(buf, sizeof buf, json ? "\"0x%08" PRIx64 "\"" : "0x%08" PRIx64, v);
        return buf;
    }
    bool exact;
    if (kind == FMD_LOG_COL_SIGNED) {
        int64_t i = static_cast<int64_t>(v);
        exact = i >= -static_cast<int64_t>(kJsonExact) && i <= static_cast<int64_t>(kJsonExact);
        std::snprintf(buf, sizeof buf, "%" PRId64, i);
    } else {
        exact = kind != FMD_LOG_COL_ID && v <= kJsonExact;
        std::snprintf(buf, sizeof buf, "%" PRIu64, v);
    }
    return json && !exact ? std::string("\"") + buf + "\"" : std::string(buf);
}

// An id in JSON: a string of its decimal digits always (rasdaemon's are
// above 2^53), so a reader sees one type.
std::string json_id(uint64_t id) { return "\"" + std::to_string(id) + "\""; }

// The time of a record in ISO 8601, local time with its offset
// ("2026-10-25T02:13:52.000000000+01:00"); "@SECONDS" for a time that the
// calendar cannot hold.
std::string iso_time(uint64_t sec, uint64_t nsec) {
    struct tm tm;
    time_t t = static_cast<time_t>(sec);
    char date[64], zone[8];
    if (sec > static_cast<uint64_t>(INT64_MAX) || localtime_r(&t, &tm) == nullptr ||
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm) == 0 ||
        std::strftime(zone, sizeof zone, "%z", &tm) != 5)
        return "@" + std::to_string(sec);
    char out[96];
    std::snprintf(out, sizeof out, "%s.%09" PRIu64 "%.3s:%.2s", date, nsec % 1000000000, zone, zone + 3);
    return out;
}

void print_list(const char *table, const nvlist_t *nvl, int indent) {
    for (nvpair_t *p = nvlist_next_nvpair(nvl, nullptr); p != nullptr; p = nvlist_next_nvpair(nvl, p)) {
        std::printf("%*s%s = ", indent, "", escaped(nvpair_name(p)).c_str());
        switch (nvpair_type(p)) {
        case NVP_TYPE_UINT64: {
            uint64_t v = 0;
            nvpair_value_uint64(p, &v);
            std::printf("%s\n", int_value(table, nvpair_name(p), v, false).c_str());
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
            print_list(table, sub, indent + 4);
            std::printf("%*s}\n", indent, "");
            break;
        }
        }
    }
}

std::string json_list(const char *table, const nvlist_t *nvl) {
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
            out += int_value(table, nvpair_name(p), v, true);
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
            out += json_list(table, sub);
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
    std::string time = iso_time(rp->fr_sec, rp->fr_nsec);
    if (st->json) {
        std::printf("{\"id\":%s,\"time\":%s,\"sec\":%s,\"nsec\":%s,\"class\":%s,\"pairs\":%s}\n",
                    json_id(rp->fr_id).c_str(), json_string(time.c_str()).c_str(),
                    int_value(nullptr, "sec", rp->fr_sec, true).c_str(),
                    int_value(nullptr, "nsec", rp->fr_nsec, true).c_str(), json_string(rp->fr_class).c_str(),
                    json_list(rp->fr_table, rp->fr_nvl).c_str());
        return 0;
    }
    std::printf("%" PRIu64 " %s %s\n", rp->fr_id, time.c_str(), escaped(rp->fr_class).c_str());
    print_list(rp->fr_table, rp->fr_nvl, 4);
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

// Two counts of a class or a label: errors (an EDAC event stands for its
// err_count errors) and records (one per row, whatever it stands for).
struct Count {
    uint64_t errors = 0, records = 0;
};

struct SummaryState {
    Filter filter;
    std::map<std::string, Count> classes, labels;
    Count total;
};

int count_rec(fmd_log_t *, const fmlog_rec_t *rp, void *arg) {
    auto *st = static_cast<SummaryState *>(arg);
    if (!st->filter.keeps(rp)) return 0;
    uint64_t n = 1, c = 0;
    if (std::strncmp(rp->fr_class, "ereport.cpu.edac.", 17) == 0 &&
        nvlist_lookup_uint64(rp->fr_nvl, "err_count", &c) == 0 && c > 0 && c < (uint64_t{1} << 32))
        n = c;
    auto add = [n](Count &k) {
        k.errors += n;
        ++k.records;
    };
    add(st->classes[rp->fr_class]);
    add(st->total);
    // The memory label (the module's name, as EDAC reports it): a location
    // such as a controller, a CPU's bank or an address is no label.
    const char *label = nullptr;
    if (memory_class(rp->fr_class) && nvlist_lookup_string(rp->fr_nvl, "label", &label) == 0 && *label != '\0')
        add(st->labels[label]);
    return 0;
}

// A malformed record or a table not read: said, with what and why, and
// the listing goes on.
int bad_rec(fmd_log_t *lp, int err, void *) {
    std::fprintf(stderr, "fmdlog: %s\n", fmd_log_errmsg(lp, err));
    return 0;
}

constexpr const char *kCountingRule =
    "errors: an EDAC event (ereport.cpu.edac.*) counts as its err_count errors, every other record as one;\n"
    "records: one per record, whatever it stands for.\n";

void print_summary(const SummaryState &st, bool json) {
    if (json) {
        // "total", "classes" and "labels" count errors; "records" holds the
        // same counts by records.
        auto object = [](const std::map<std::string, Count> &m, uint64_t Count::*field) {
            std::string out = "{";
            for (auto &[k, v] : m) out += (out.size() > 1 ? "," : "") + json_string(k.c_str()) + ":" + std::to_string(v.*field);
            return out + "}";
        };
        std::printf("{\"total\":%" PRIu64 ",\"classes\":%s,\"labels\":%s,"
                    "\"records\":{\"total\":%" PRIu64 ",\"classes\":%s,\"labels\":%s}}\n",
                    st.total.errors, object(st.classes, &Count::errors).c_str(),
                    object(st.labels, &Count::errors).c_str(), st.total.records,
                    object(st.classes, &Count::records).c_str(), object(st.labels, &Count::records).c_str());
        return;
    }
    std::fputs(kCountingRule, stdout);
    std::printf("\n%-40s %10s %10s\n", "class", "errors", "records");
    for (auto &[k, v] : st.classes)
        std::printf("%-40s %10" PRIu64 " %10" PRIu64 "\n", escaped(k.c_str()).c_str(), v.errors, v.records);
    std::printf("%-40s %10" PRIu64 " %10" PRIu64 "\n", "total", st.total.errors, st.total.records);
    if (!st.labels.empty()) {
        std::printf("\n%-40s %10s %10s\n", "memory label", "errors", "records");
        for (auto &[k, v] : st.labels)
            std::printf("%-40s %10" PRIu64 " %10" PRIu64 "\n", escaped(k.c_str()).c_str(), v.errors, v.records);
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
    static const struct option opts[] = {
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "+h", opts, nullptr)) != -1) {
        switch (c) {
        case 'h': std::fputs(kAppendHelp, stdout); return 0;
        default: return usage_error(nullptr);
        }
    }
    argc -= optind - 1;
    argv += optind - 1;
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
