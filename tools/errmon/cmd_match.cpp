// errmon match [-k K]... [-r R]... [-c FILE]... [--count] [-j] [FILE]...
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
// by tabs; with --json one object {"key","file","msg"} per match.  With
// --count only the number of matched messages is printed.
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
#include "event_format.h"
#include "monitor_options.h"
#include "output.h"
#include "viradode.h"

namespace errmon {

namespace {

// The options given on the command line, in their order.
bool g_count_only = false;
unsigned long long g_matched = 0;

bool g_json = false;
bool g_out_closed = false;  // the reader went away: stop quietly
bool g_out_failed = false;  // a write error (message printed)

void on_match(em_event_t *ev) {
    ++g_matched;
    if (g_count_only || g_out_closed || g_out_failed) return;
    int rc;
    if (g_json) {
        std::string line = "{\"key\":" + json_string(ev->ev_key) +
                           ",\"file\":" + (ev->ev_cfname != nullptr ? json_string(ev->ev_cfname) : "null") +
                           ",\"msg\":" + json_string(ev->ev_msg) + "}\n";
        rc = std::fputs(line.c_str(), stdout);
    } else {
        rc = std::printf("%s\t%s\t%s\n", ev->ev_key, ev->ev_cfname != nullptr ? ev->ev_cfname : "-", ev->ev_msg);
    }
    if (rc < 0) {
        if (errno == EPIPE) {
            g_out_closed = true;
        } else {
            std::fprintf(stderr, "errmon: write error on standard output: %s\n", std::strerror(errno));
            g_out_failed = true;
        }
    }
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
    for (size_t p = static_cast<size_t>(start); p < size && !g_out_closed && !g_out_failed;) {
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
    while (!eof && !g_out_closed && !g_out_failed) {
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

int run(int argc, char **argv);

const char kHelp[] =
    "Run messages through a monitor's matching: lines of standard input, or of the FILEs\n"
    "(\"-\" is standard input), one message per line.  Exit status 0 when some message\n"
    "matched, 1 when none did, 2 on errors.\n"
    "\n"
    "Options:\n"
    "  -k, --keyword=K        a keyword (lower case)\n"
    "  -r, --regex=R          a regular-expression key\n"
    "  -c, --conf=FILE        a configuration file (a bare name: /etc/viradode/, shipped files)\n"
    "      --conf-dir=DIR     every *.conf file of DIR\n"
    "      --shipped-conf     every shipped configuration file\n"
    "      --count            print only the number of matched messages\n"
    "  -j, --json             one JSON object per match: key, file, msg\n";

Command match("match", "match [-k K]... [-r R]... [-c FILE]... [--conf-dir DIR] [--shipped-conf] [--count] [-j] [FILE]...",
              kHelp, run);

enum { kOptCount = kOptFirstFree };

int run(int argc, char **argv) {
    MonitorOptions m;
    std::vector<option> longopts;
    for (const option &o : monitor_long_options())
        if (o.val == 'k' || o.val == 'r' || o.val == 'c' || o.val == kOptConfDir || o.val == kOptShippedConf)
            longopts.push_back(o);
    longopts.push_back({"count", no_argument, nullptr, kOptCount});
    longopts.push_back({"json", no_argument, nullptr, 'j'});
    ParseResult pr = parse_options(argc, argv, match, "k:r:c:j", longopts, [&](int c, const char *arg) {
        if (c == kOptCount) g_count_only = true;
        else if (c == 'j') g_json = true;
        else return monitor_option(m, c, arg);
        return 0;
    });
    if (pr.done) return pr.status;
    if (m.keys.empty()) return usage_error("no key given (--keyword, --regex, --conf, --conf-dir or --shipped-conf)");
    ArrayOptions::List opts = m.keys;
    if (int rc = check_keys(opts); rc != 0) return rc;
    std::vector<std::string> files = pr.operands;

    ArrayOptions src(opts);
    uopts_t *uo = nullptr;
    quiet_repeats([&] { uo = em_build_monitor(KRO_EM_GEN, on_match, src); });
    if (uo == nullptr) {
        std::fprintf(stderr, "errmon: match: the keys could not be set up\n");
        return 2;
    }
    static char outbuf[1 << 16];
    std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);

    bool ok = true;
    if (files.empty()) files.push_back("-");
    for (const std::string &f : files) {
        if (g_out_closed || g_out_failed) break;
        FILE *in = f == "-" ? stdin : std::fopen(f.c_str(), "rb");
        if (in == nullptr) {
            std::fprintf(stderr, "errmon: %s: %s\n", f.c_str(), std::strerror(errno));
            ok = false;
            continue;
        }
        ok = match_stream(uo, in, f.c_str()) && ok;
        if (in != stdin) std::fclose(in);
    }
    if (g_count_only) {
        if (g_json) std::printf("{\"matched\":%llu}\n", g_matched);
        else std::printf("%llu\n", g_matched);
    }
    em_free_monitor(uo);
    if (g_out_closed) return 0;  // the reader has what it wanted
    if (g_out_failed || finish_stdout() != 0) return 2;
    if (!ok) return 2;
    return g_matched > 0 ? 0 : 1;
}

}  // namespace

}  // namespace errmon
