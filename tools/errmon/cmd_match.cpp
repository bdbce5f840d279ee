// errmon match [-k K]... [-r R]... [-c FILE]... [--count] [-j] [-J N] [FILE]...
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
// --count only the number of matched messages is printed.  A large regular
// file is matched by several threads (--jobs), with the same output.
// Exit status: 0 when some message matched, 1 when none did, 2 on errors.
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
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

// One printed match, appended to out.
void format_match(std::string &out, const em_event_t *ev) {
    const char *file = ev->ev_cfname;
    if (g_json) {
        out += "{\"key\":";
        out += json_string(ev->ev_key);
        out += ",\"file\":";
        out += file != nullptr ? json_string(file) : "null";
        out += ",\"msg\":";
        out += json_string(ev->ev_msg);
        out += "}\n";
    } else {
        out += ev->ev_key;
        out += '\t';
        out += file != nullptr ? file : "-";
        out += '\t';
        out += ev->ev_msg;
        out += '\n';
    }
}

void write_out(const char *p, size_t n) {
    if (n == 0 || g_out_closed || g_out_failed) return;
    if (std::fwrite(p, 1, n, stdout) == n) return;
    if (errno == EPIPE) {
        g_out_closed = true;
    } else {
        std::fprintf(stderr, "errmon: write error on standard output: %s\n", std::strerror(errno));
        g_out_failed = true;
    }
}

// The matches of one slice of a file matched by several threads, held until
// the slices before it are written.
struct SliceOut {
    std::string text;
    unsigned long long matched = 0;
};
thread_local SliceOut *t_slice = nullptr;  // the slice this thread matches

void on_match(em_event_t *ev) {
    if (t_slice != nullptr) {
        ++t_slice->matched;
        if (!g_count_only) format_match(t_slice->text, ev);
        return;
    }
    ++g_matched;
    if (g_count_only || g_out_closed || g_out_failed) return;
    thread_local std::string line;
    line.clear();
    format_match(line, ev);
    write_out(line.data(), line.size());
}

// A regular file is mapped and matched in slices of whole lines, one slice
// mapped at a time, without a copy; anything else (a pipe, a terminal) is
// read into a buffer.
bool match_mapped(uopts_t *uo, int fd, size_t start, size_t size, em_event_t *ev) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    constexpr size_t kSlice = 8u << 20;
    for (size_t p = start; p < size && !g_out_closed && !g_out_failed;) {
        size_t base = p / page * page;
        size_t n = std::min(kSlice, size - base);
        void *map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(base));
        if (map == MAP_FAILED) {
            if (p != start) return true;  // what is left stays unmatched
            return false;
        }
        const char *text = static_cast<const char *>(map) + (p - base);
        p += em_match_text(uo, text, n - (p - base), base + n == size, ev);
        munmap(map, n);
    }
    return true;
}

// A large regular file matched by several threads.  The file is cut into
// slices of about the same size; a slice holds the lines that start in it,
// whole, so a line is matched by one thread exactly as one thread matching
// the file would (in pieces of 1024 bytes from its start, up to a NUL in
// each).  Each thread reads its slices with pread and collects their
// printed matches; the calling thread writes them in file order.  At most
// two slices a thread are in flight, and a slice whose output grows large
// waits for its turn and is written as it goes on.
class ParallelMatch {
public:
    ParallelMatch(uopts_t *uo, int fd, size_t begin, size_t end, unsigned jobs, size_t slice)
        : uo_(uo), fd_(fd), begin_(begin), end_(end), slice_(slice),
          window_(std::clamp<size_t>(slice, kMinWindow, kWindow)), nslices_((end - begin + slice - 1) / slice),
          jobs_(static_cast<unsigned>(std::min<size_t>(jobs, nslices_))), slots_(2 * jobs_) {}

    // 1: matched; 0: the file could not be read (message printed); -1: no
    // thread could be started, nothing was done.
    int run(const char *name) {
        std::vector<std::thread> threads;
        try {
            for (unsigned i = 0; i < jobs_; ++i) threads.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            if (threads.empty()) return -1;
        }
        bool ok = true;
        for (size_t h = 0; h < nslices_;) {
            std::string out;
            bool finished = false;
            int err = 0;
            unsigned long long matched = 0;
            {
                std::unique_lock<std::mutex> lk(mu_);
                Slot &s = slot(h);
                cv_.wait(lk, [&] { return s.done || s.partial; });
                out.swap(s.out.text);
                if (s.done) {
                    finished = true;
                    matched = s.out.matched;
                    err = s.err;
                    s = Slot{};
                    ++head_;
                } else {
                    s.partial = false;
                }
            }
            cv_.notify_all();
            write_out(out.data(), out.size());
            if (finished) {
                g_matched += matched;
                if (err != 0) {
                    std::fprintf(stderr, "errmon: %s: %s\n", name, std::strerror(err));
                    ok = false;
                    break;
                }
                ++h;
            }
            if (g_out_closed || g_out_failed) break;
        }
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads) t.join();
        return ok ? 1 : 0;
    }

private:
    struct Slot {
        SliceOut out;
        bool done = false;     // matched: out holds the rest
        bool partial = false;  // out is large: written when the slice's turn comes
        int err = 0;           // a read error ended the slice
    };

    Slot &slot(size_t i) { return slots_[i % slots_.size()]; }

    void work() {
        std::unique_ptr<char[]> buf(new (std::nothrow) char[window_]);
        for (;;) {
            size_t i;
            {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [&] { return stop_ || next_ >= nslices_ || next_ < head_ + slots_.size(); });
                if (stop_ || next_ >= nslices_) return;
                i = next_++;
            }
            Slot &s = slot(i);
            if (buf == nullptr) s.err = ENOMEM;
            else match_slice(i, s, buf.get());
            {
                std::lock_guard<std::mutex> lk(mu_);
                s.done = true;
            }
            cv_.notify_all();
        }
    }

    // buf[0, n) read from the file at off (want bytes, fewer at its end);
    // false (s.err set) on a read error.
    bool load(size_t off, char *buf, size_t want, size_t &n, bool &at_eof, Slot &s) {
        n = 0;
        at_eof = off + want >= end_;
        while (n < want) {
            ssize_t r = pread(fd_, buf + n, want - n, static_cast<off_t>(off + n));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                s.err = errno;
                return false;
            }
            if (r == 0) {  // the file shrank: its end is here
                at_eof = true;
                break;
            }
            n += static_cast<size_t>(r);
        }
        return true;
    }

    // The lines of slice i (those starting in [a, b)), into s.out.
    void match_slice(size_t i, Slot &s, char *buf) {
        const size_t a = begin_ + i * slice_;
        const size_t b = std::min(a + slice_, end_);
        em_event_t ev{};
        ev.ev_type = KRO_EM_GEN;
        t_slice = &s.out;
        size_t p = a;  // file offset of text[0]
        size_t n = 0;
        bool at_eof = false;
        const char *text = buf;
        if (a > begin_) {
            // The first line starting at a or after: a line starts after
            // each '\n' (one in [a - 1, b - 1) for a line to start in the slice).
            for (size_t q = a - 1;;) {
                if (q >= b - 1 || !load(q, buf, std::min(window_, end_ - q), n, at_eof, s) || n == 0)
                    return finish();
                size_t look = std::min(n, b - 1 - q);
                auto *nl = static_cast<const char *>(std::memchr(buf, '\n', look));
                if (nl != nullptr) {
                    size_t skip = static_cast<size_t>(nl - buf) + 1;
                    p = q + skip;
                    text = buf + skip;
                    n -= skip;
                    break;
                }
                q += look;
            }
        } else if (!load(p, buf, std::min(window_, end_ - p), n, at_eof, s)) {
            return finish();
        }
        for (;;) {
            // The slice ends after the first '\n' at b - 1 or later (its last
            // line's end), or at the end of the file.
            size_t lim = n;
            bool last = at_eof;
            if (p + n > b - 1) {
                size_t from = p >= b - 1 ? 0 : b - 1 - p;
                auto *nl = static_cast<const char *>(std::memchr(text + from, '\n', n - from));
                if (nl != nullptr) {
                    lim = static_cast<size_t>(nl - text) + 1;
                    last = true;
                }
            }
            size_t done = em_match_text(uo_, text, lim, last, &ev);
            // (A whole window short of the end holds a line's end or a full
            // piece: done is 0 only after a first window cut short.)
            if (last || (done == 0 && text == buf)) break;
            p += done;
            if (!hand_off(s)) break;
            text = buf;
            if (!load(p, buf, std::min(window_, end_ - p), n, at_eof, s)) break;
        }
        finish();
    }

    void finish() { t_slice = nullptr; }

    // Between two windows of a slice: a large output is handed to the
    // writer once the slices before it are written; false to stop.
    bool hand_off(Slot &s) {
        std::unique_lock<std::mutex> lk(mu_);
        if (s.out.text.size() >= kHandOff) {
            s.partial = true;
            cv_.notify_all();
            cv_.wait(lk, [&] { return stop_ || !s.partial; });
        }
        return !stop_;
    }

    static constexpr size_t kHandOff = 1u << 20;
    // What a thread reads at a time: small enough to stay in its cache
    // between the copy and the scan.
    static constexpr size_t kWindow = 256u << 10;
    // A line shorter than this is always seen whole in one window.
    static constexpr size_t kMinWindow = EM_LONG_LINE + 2 * EM_MESSAGE_MAX;

    uopts_t *uo_;
    int fd_;
    size_t begin_, end_;
    size_t slice_, window_;
    size_t nslices_;
    unsigned jobs_;
    std::vector<Slot> slots_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t next_ = 0;  // the next slice to match
    size_t head_ = 0;  // the next slice to write
    bool stop_ = false;
};

// How a regular file is cut for several threads: slices of 4 MB, and one
// thread for a file of less than four slices.  ERRMON_MATCH_SLICE (bytes)
// sets the slice size for tests, so that a small file is cut too.
size_t slice_size() {
    static const size_t n = [] {
        const char *e = std::getenv("ERRMON_MATCH_SLICE");
        long long v = 0;
        if (e != nullptr && parse_number(e, 512, 1ll << 30, &v)) return static_cast<size_t>(v);
        return size_t{4} << 20;
    }();
    return n;
}

unsigned g_jobs = 0;  // --jobs; 0: the default

unsigned default_jobs() {
    constexpr unsigned kMaxDefault = 8;
    unsigned n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, kMaxDefault);
}

bool match_stream(uopts_t *uo, FILE *in, const char *name) {
    em_event_t ev{};
    ev.ev_type = KRO_EM_GEN;
    struct stat st;
    int fd = fileno(in);
    off_t start = -1;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) start = lseek(fd, 0, SEEK_CUR);
    if (start >= 0) {
        const size_t size = static_cast<size_t>(st.st_size);
        const size_t begin = std::min(static_cast<size_t>(start), size);
        unsigned jobs = g_jobs != 0 ? g_jobs : default_jobs();
        if (jobs > 1 && size - begin >= 4 * slice_size()) {
            int rc = ParallelMatch(uo, fd, begin, size, jobs, slice_size()).run(name);
            if (rc >= 0) return rc == 1;
        }
        if (match_mapped(uo, fd, begin, size, &ev)) return true;
    }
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
    "      --strict           refuse (exit 2) keys and files that are otherwise warned about\n"
    "      --count            print only the number of matched messages\n"
    "  -j, --json             one JSON object per match: key, file, msg\n"
    "  -J, --jobs=N           threads matching a large regular file (default: the\n"
    "                         processors available, at most 8; 1: one thread)\n";

Command match("match", "match [-k K]... [-r R]... [-c FILE]... [--conf-dir DIR] [--shipped-conf] [--strict] [--count] [-j] [-J N] [FILE]...",
              kHelp, run);

enum { kOptCount = kOptFirstFree };
constexpr long long kMaxJobs = 256;

int run(int argc, char **argv) {
    MonitorOptions m;
    std::vector<option> longopts;
    for (const option &o : monitor_long_options())
        if (o.val == 'k' || o.val == 'r' || o.val == 'c' || o.val == kOptConfDir || o.val == kOptShippedConf ||
            o.val == kOptStrict)
            longopts.push_back(o);
    longopts.push_back({"count", no_argument, nullptr, kOptCount});
    longopts.push_back({"json", no_argument, nullptr, 'j'});
    longopts.push_back({"jobs", required_argument, nullptr, 'J'});
    ParseResult pr = parse_options(argc, argv, match, "k:r:c:jJ:", longopts, [&](int c, const char *arg) {
        if (c == kOptCount) {
            g_count_only = true;
        } else if (c == 'j') {
            g_json = true;
        } else if (c == 'J') {
            long long n = 0;
            if (!parse_number(arg, 1, kMaxJobs, &n))
                return usage_error(std::string("bad --jobs '") + arg + "' (a whole number from 1 to 256)");
            g_jobs = static_cast<unsigned>(n);
        } else {
            return monitor_option(m, c, arg);
        }
        return 0;
    });
    if (pr.done) return pr.status;
    if (m.keys.empty()) return usage_error("no key given (--keyword, --regex, --conf, --conf-dir or --shipped-conf)");
    ArrayOptions::List opts = m.keys;
    if (int rc = check_keys(opts, m.strict); rc != 0) return rc;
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
