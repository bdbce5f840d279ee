// fmdlog: add error reports to a fault manager's error log and list it.
//
//   fmdlog append LOG CLASS [name=value]...
//       Appends one report of class CLASS, stamped with the current time of
//       day.  Its name-value list holds "class" and the given pairs: values
//       made only of decimal digits become unsigned 64-bit integers, others
//       strings.  The log is created when it does not exist.
//   fmdlog list LOG
//       Prints every record: id, time of day and class, then its pairs.
//       Bytes of names, classes and strings outside printable ASCII are
//       shown as \xNN (a backslash as \\), so that a log cannot send
//       control sequences to the terminal.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fmd_log.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: fmdlog append LOG CLASS [name=value]...\n"
                 "       fmdlog list LOG\n");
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

int do_append(int argc, char **argv) {
    if (argc < 4) return usage();
    const char *log = argv[2];
    const char *cls = argv[3];
    nvlist_t *nvl = nullptr;
    if (nvlist_alloc(&nvl, 0, 0) != 0) {
        std::fprintf(stderr, "fmdlog: out of memory\n");
        return 1;
    }
    int err = nvlist_add_string(nvl, "class", cls);
    for (int i = 4; i < argc && err == 0; ++i) {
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
        err = fmd_log_append(log, cls, static_cast<uint64_t>(ts.tv_sec),
                             static_cast<uint64_t>(ts.tv_nsec), nvl);
    }
    nvlist_free(nvl);
    if (err != 0) {
        std::fprintf(stderr, "fmdlog: %s: %s\n", log, fmd_log_errmsg(nullptr, err));
        return 1;
    }
    return 0;
}

void print_list(const nvlist_t *nvl, int indent) {
    for (nvpair_t *p = nvlist_next_nvpair(nvl, nullptr); p != nullptr;
         p = nvlist_next_nvpair(nvl, p)) {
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

int print_rec(fmd_log_t *, const fmlog_rec_t *rp, void *) {
    std::printf("%" PRIu64 " %" PRIu64 ".%09" PRIu64 " %s\n", rp->fr_id, rp->fr_sec, rp->fr_nsec,
                escaped(rp->fr_class).c_str());
    print_list(rp->fr_nvl, 4);
    return 0;
}

int bad_rec(fmd_log_t *, int err, void *) {
    std::fprintf(stderr, "fmdlog: %s\n", fmd_log_errmsg(nullptr, err));
    return 0;
}

int do_list(int argc, char **argv) {
    if (argc != 3) return usage();
    int err = 0;
    fmd_log_t *lp = fmd_log_open(FMD_LOG_VERSION, argv[2], &err);
    if (lp == nullptr) {
        std::fprintf(stderr, "fmdlog: %s: %s\n", argv[2], fmd_log_errmsg(nullptr, err));
        return 1;
    }
    int rc = fmd_log_xiter(lp, 0, 0, nullptr, print_rec, bad_rec, nullptr, nullptr);
    if (rc != 0)
        std::fprintf(stderr, "fmdlog: %s: %s\n", argv[2], fmd_log_errmsg(lp, fmd_log_errno(lp)));
    fmd_log_close(lp);
    return rc != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    if (std::strcmp(argv[1], "append") == 0) return do_append(argc, argv);
    if (std::strcmp(argv[1], "list") == 0) return do_list(argc, argv);
    return usage();
}
