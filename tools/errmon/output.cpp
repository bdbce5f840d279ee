// errmon's writing: see output.h.
#include "output.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace errmon {

// Writes text to descriptors and turns clock readings into printable local timestamps. Ignoring
// SIGPIPE comes first: a vanished reader then shows up as EPIPE, which the write functions report
// as Closed without a message, instead of ending the process. One writer loops until all is out,
// while the other gives up after a timeout and leaves its progress in the caller's offset. Times
// are passed around as microseconds since the epoch.
void install_output_signals() { std::signal(SIGPIPE, SIG_IGN); }

namespace {
WriteResult write_error(int err, const char *what) {
    if (err == EPIPE) return WriteResult::Closed;
    std::fprintf(stderr, "errmon: write error on %s: %s\n", what, std::strerror(err));
    return WriteResult::Failed;
}
}  // namespace

// Continues after short writes and interrupted calls. EAGAIN counts as a failure here, so a
// non-blocking descriptor belongs with write_some.
WriteResult write_all(int fd, std::string_view text, const char *what) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return write_error(errno, what);
        }
        done += static_cast<size_t>(n);
    }
    return WriteResult::Ok;
}

int write_stdout_all(std::string_view text) {
    // Text still buffered by stdio has to leave first, or it would appear after the bytes written
    // directly below.
    std::fflush(stdout);
    return write_all(STDOUT_FILENO, text, "standard output") == WriteResult::Failed ? 1 : 0;
}

int finish_stdout() {
    // ferror may report an earlier failure whose errno is long gone; starting from 0 makes that
    // case read "unknown error" rather than name an unrelated one.
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    int err = errno;
    if (err == EPIPE) return 0;
    std::fprintf(stderr, "errmon: write error on standard output: %s\n",
                 err != 0 ? std::strerror(err) : "unknown error");
    return 1;
}

WriteResult write_some(int fd, std::string_view text, size_t *done, int timeout_ms, const char *what) {
    // A regular file takes what it is given without a wait: all of it in
    // one write.  Anything else (a pipe, a terminal, a socket) in pieces that
    // a POLLOUT answer guarantees to take without blocking.
    struct stat st;
    if (*done < text.size() && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        while (*done < text.size()) {
            ssize_t n = ::write(fd, text.data() + *done, text.size() - *done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return write_error(errno, what);
            }
            *done += static_cast<size_t>(n);
        }
        return WriteResult::Ok;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (*done < text.size()) {
        int wait = timeout_ms;
        // The limit covers the whole call, not each poll: with 1000 ms allowed and 300 spent, the
        // next poll waits 700. Once the time is up the wait is 0, so a descriptor that is ready
        // still gets its piece. A negative timeout waits without limit.
        if (timeout_ms >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            wait = spent >= timeout_ms ? 0 : static_cast<int>(timeout_ms - spent);
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, wait);
        if (rc < 0) {
            if (errno == EINTR) return WriteResult::Stalled;  // a signal: let the caller look
            return write_error(errno, what);
        }
        if (rc == 0) return WriteResult::Stalled;
        // With a PIPE_BUF of 4096, 10000 bytes go out as 4096, 4096 and 1808, with a poll before
        // each.
        size_t piece = std::min(text.size() - *done, static_cast<size_t>(PIPE_BUF));
        ssize_t n = ::write(fd, text.data() + *done, piece);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return write_error(errno, what);
        }
        *done += static_cast<size_t>(n);
    }
    return WriteResult::Ok;
}

int64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// Converts microseconds on the monotonic clock to wall-clock time by adding the present difference
// of the two clocks. The nanosecond part may be negative: 1000.2 s real and 100.5 s monotonic give
// 900000000 - 300000 = 899700000. The difference is taken anew on each call, so a change of the
// system time shifts later results.
int64_t kernel_time_us(uint64_t usec) {
    struct timespec real, mono;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    int64_t boot = (real.tv_sec - mono.tv_sec) * 1000000LL + (real.tv_nsec - mono.tv_nsec) / 1000;
    return boot + static_cast<int64_t>(usec);
}

std::string iso_time(int64_t us) {
    time_t s = static_cast<time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 becomes
    // second -1 with fraction 999999.
    if (frac < 0) {
        frac += 1000000;
        --s;
    }
    struct tm tm;
    localtime_r(&s, &tm);
    char date[32], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::strftime(zone, sizeof zone, "%z", &tm);  // +hhmm
    char out[64];
    // Splits the zone to insert a colon: "+0530" is printed as "+05:30".
    std::snprintf(out, sizeof out, "%s.%06ld%.3s:%.2s", date, frac, zone, zone + 3);
    return out;
}

}  // namespace errmon
