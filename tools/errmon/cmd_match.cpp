// errmon match [--keyword K]... [--regex R]... [--conf FILE]... [--count] [FILE]...
//
// Runs messages read from standard input (or the files named, "-" for
// standard input), one per line, through the matching of a console-log
// thread: a monitor record is built by the registration code (no thread is
// started) and every message goes through em_match_message, as the threads
// hand it theirs.  A line longer than 1024 bytes is matched in pieces of
// 1024 bytes, as the console driver delivers such a message; a NUL byte ends
// the text of its piece.
//
// Each match is printed as one line: the key, the configuration file whose
// group matched ("-" for the monitor's own keys) and the message, separated
// by tabs.  With --count only the number of matched messages is printed.
// Exit status: 0 when some message matched, 1 when none did, 2 on errors.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "errmon_int.h"
#include "viradode.h"

namespace errmon {

namespace {

// The options given on the command line, in their order.
bool g_count_only = false;
unsigned long long g_matched = 0;

void on_match(em_event_t *ev) {
    ++g_matched;
    if (g_count_only) return;
    std::printf("%s\t%s\t%s\n", ev->ev_key, ev->ev_cfname != nullptr ? ev->ev_cfname : "-",
                ev->ev_msg);
}

// A regular file is mapped and matched in slices of whole lines, one slice
// mapped at a time, without a copy; anything else (a pipe, a terminal) is
// read into a buffer.
bool match_mapped(uopts_t *uo, FILE *in, em_event_t *ev) {
    struct stat st;
    int fd = fileno(in);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0) return false;
    const size_t size = static_cast<size_t>(st.st_size);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    constexpr size_t kSlice = 8u << 20;
    for (size_t p = static_cast<size_t>(start); p < size;) {
        size_t base = p / page * page;
        size_t n = std::min(kSlice, size - base);
        void *map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(base));
        if (map == MAP_FAILED) {
            if (p != static_cast<size_t>(start)) return true;  // what is left stays unmatched
            return false;
        }
        const char *text = static_cast<const char *>(map) + (p - base);
        p += em_match_text(uo, text, n - (p - base), base + n == size, ev);
        munmap(map, n);
    }
    return true;
}

bool match_stream(uopts_t *uo, FILE *in, const char *name) {
    em_event_t ev{};
    ev.ev_type = KRO_EM_GEN;
    if (match_mapped(uo, in, &ev)) return true;
    std::vector<char> buf(1 << 18);
    const size_t cap = buf.size();
    size_t have = 0;  // unprocessed bytes at the start of buf
    bool eof = false;
    while (!eof) {
        size_t n = std::fread(buf.data() + have, 1, cap - have, in);
        if (n == 0) eof = true;
        size_t len = have + n;
        size_t done = em_match_text(uo, buf.data(), len, eof && !std::ferror(in), &ev);
        have = len - done;
        std::memmove(buf.data(), buf.data() + done, have);
    }
    if (std::ferror(in)) {
        std::fprintf(stderr, "errmon: %s: %s\n", name, std::strerror(errno));
        return false;
    }
    return true;
}

int run(const Args &args) {
    std::vector<std::pair<int, std::string>> opts;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        int code = 0;
        if (a == "--keyword") code = KRO_EM_OPT_KEYWORD;
        else if (a == "--regex") code = KRO_EM_OPT_REGEX_KEY;
        else if (a == "--conf") code = KRO_EM_OPT_CONF_FILE;
        else if (a == "--count") {
            g_count_only = true;
            continue;
        } else if (a == "--") {
            files.insert(files.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option '" + a + "'");
        } else {
            files.push_back(a);
            continue;
        }
        if (i + 1 >= args.size()) return usage_error("option " + a + " needs a value");
        opts.emplace_back(code, args[++i]);
    }
    if (opts.empty()) return usage_error("match: no key given (--keyword, --regex or --conf)");

    ArrayOptions src(opts);
    uopts_t *uo = em_build_monitor(KRO_EM_GEN, on_match, src);
    if (uo == nullptr) {
        std::fprintf(stderr, "errmon: match: the keys could not be set up\n");
        return 2;
    }
    static char outbuf[1 << 16];
    std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);

    bool ok = true;
    if (files.empty()) files.push_back("-");
    for (const std::string &f : files) {
        FILE *in = f == "-" ? stdin : std::fopen(f.c_str(), "rb");
        if (in == nullptr) {
            std::fprintf(stderr, "errmon: %s: %s\n", f.c_str(), std::strerror(errno));
            ok = false;
            continue;
        }
        ok = match_stream(uo, in, f.c_str()) && ok;
        if (in != stdin) std::fclose(in);
    }
    if (g_count_only) std::printf("%llu\n", g_matched);
    std::fflush(stdout);
    em_free_monitor(uo);
    if (!ok) return 2;
    return g_matched > 0 ? 0 : 1;
}

Command match("match", "match [--keyword K]... [--regex R]... [--conf FILE]... [--count] [FILE]...",
              run);

}  // namespace

}  // namespace errmon
