// errmon watch on the simulated host, in a child process whose standard
// output is a pipe nobody reads (or a full disk): the library's callback
// never waits on the output, SIGTERM and SIGINT end the watch, and every
// event that was not written is counted and reported with exit status 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "output.h"
#include "sim_host.h"

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;    // read end of the child's stdout (not read until it ended)
    int err = -1;    // read end of its stderr
    int ready = -1;  // a byte arrives when the child has injected everything
};

// All of fd until its end.
std::string slurp(int fd) {
    std::string s;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
}

// Start "errmon watch -k hw" on a simulated host in a child; once its
// console reader registered, inject n matching messages and, when the
// reader took them all, send the ready byte.  stdout_path: where its
// standard output goes ("" for a pipe).
Child start_watch(int n, const char *stdout_path = "") {
    int o[2], e[2], r[2];
    EXPECT_EQ(pipe(o), 0);
    EXPECT_EQ(pipe(e), 0);
    EXPECT_EQ(pipe(r), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        int outfd = *stdout_path != '\0' ? open(stdout_path, O_WRONLY) : o[1];
        dup2(outfd, STDOUT_FILENO);
        dup2(e[1], STDERR_FILENO);
        close(o[0]);
        close(e[0]);
        close(r[0]);
        errmon::install_output_signals();
        auto *host = new vhost::SimHost;  // lives until _exit
        vhost::set_host(host);
        std::thread injector([host, n, ready = r[1]] {
            if (!host->console.wait_registered(1, 10000)) return;
            for (int i = 0; i < n; ++i) host->console.inject("kern.err: hw error " + std::to_string(i));
            host->console.wait_drained(60000);
            char b = 1;
            ssize_t w = write(ready, &b, 1);
            (void)w;
        });
        injector.detach();
        errmon::set_current_command("watch");
        std::string a0 = "errmon watch", a1 = "-k", a2 = "hw";
        char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
        int status = errmon::find_command("watch")->run(3, argv);
        std::fflush(stderr);
        _exit(status);
    }
    close(o[1]);
    close(e[1]);
    close(r[1]);
    c.out = o[0];
    c.err = e[0];
    c.ready = r[0];
    return c;
}

// The ready byte, within a generous bound (the child may be slow under a
// sanitizer; the bound only keeps a broken build from hanging).
bool wait_ready(const Child &c) {
    struct pollfd p = {c.ready, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return false;
    char b;
    return read(c.ready, &b, 1) == 1;
}

// Wait for the child's end; its status, or -1 if it had not ended within
// the bound (then it is killed).  *ms: how long it took.
int wait_end(const Child &c, long long *ms) {
    auto t0 = std::chrono::steady_clock::now();
    int st = 0;
    for (;;) {
        pid_t w = waitpid(c.pid, &st, WNOHANG);
        if (w == c.pid) break;
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(30)) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    *ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Complete lines in text.
size_t lines(const std::string &text) {
    size_t n = 0;
    for (char ch : text) n += ch == '\n';
    return n;
}

TEST(ErrmonWatchStalled, StopSignalEndsItAndTheUnwrittenEventsAreCounted) {
    // More events than the pipe, errmon's pending output and its queue hold.
    constexpr int kEvents = 20000;
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        Child c = start_watch(kEvents);
        ASSERT_TRUE(wait_ready(c)) << slurp(c.err);
        kill(c.pid, sig);
        long long ms = 0;
        int status = wait_end(c, &ms);
        std::printf("stopped %lld ms after the signal with its output stalled\n", ms);
        ASSERT_NE(status, -1) << "still running 30 s after the signal";
        EXPECT_EQ(status, 1);
        std::string err = slurp(c.err);
        // The reported count and the lines that reached the pipe are every
        // event: none vanished silently.
        unsigned long long lost = 0;
        size_t at = err.find("errmon: ");
        ASSERT_NE(at, std::string::npos) << err;
        ASSERT_EQ(std::sscanf(err.c_str() + at, "errmon: %llu events could not be written", &lost), 1) << err;
        size_t written = lines(slurp(c.out));
        EXPECT_GT(written, 0u);
        EXPECT_GT(lost, 0u);
        EXPECT_EQ(written + lost, static_cast<size_t>(kEvents)) << err;
        close(c.out);
        close(c.err);
        close(c.ready);
    }
}

TEST(ErrmonWatchStalled, FullDiskEndsTheWatchWithAnError) {
    Child c = start_watch(3, "/dev/full");
    long long ms = 0;
    int status = wait_end(c, &ms);
    ASSERT_NE(status, -1) << "a write error did not end the watch";
    EXPECT_EQ(status, 1);
    std::string err = slurp(c.err);
    EXPECT_NE(err.find("errmon: write error on standard output: No space left on device"), std::string::npos) << err;
    close(c.out);
    close(c.err);
    close(c.ready);
}

}  // namespace
