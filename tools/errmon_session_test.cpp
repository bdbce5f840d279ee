// errmon watch on the simulated host, in a child process whose standard
// output is a pipe nobody reads (or a full disk): the library's callback
// never waits on the output, SIGTERM and SIGINT end the watch, and every
// event that was not written is counted and reported with exit status 1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "output.h"
#include "../tests/ecc_kernels.h"
#include "sim_fm.h"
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

// Run errmon with args (argv[1] the command) on a simulated host in a child
// process; setup(host) runs before, inject(host) on a thread of its own
// beside errmon, and the ready byte is sent when it returns.  stdout_path:
// where errmon's standard output goes ("" for a pipe).
Child start_errmon(std::vector<std::string> args, std::function<void(vhost::SimHost *)> setup,
                   std::function<void(vhost::SimHost *)> inject, const char *stdout_path = "") {
    int o[2], e[2], r[2];
    EXPECT_EQ(pipe(o), 0);
    EXPECT_EQ(pipe(e), 0);
    EXPECT_EQ(pipe(r), 0);
    Child c;
    std::fflush(nullptr);  // nothing of this process's buffers goes to the child's output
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
        host->set_path_present("/usr/lib/fm/fmd/fmd", false);
        vhost::set_host(host);
        setup(host);
        std::thread injector([host, inject, ready = r[1]] {
            // Stop signals are errmon's: they must not land on this thread.
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGINT);
            sigaddset(&stop, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &stop, nullptr);
            inject(host);
            char b = 1;
            ssize_t w = write(ready, &b, 1);
            (void)w;
        });
        injector.detach();
        errmon::set_current_command(args[0]);
        std::string a0 = "errmon " + args[0];
        std::vector<char *> argv = {a0.data()};
        for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
        argv.push_back(nullptr);
        int status = errmon::find_command(args[0])->run(static_cast<int>(argv.size() - 1), argv.data());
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

// "errmon watch -k hw"; once its console reader registered, n matching
// messages are injected, and the ready byte comes when the reader took
// them all.
Child start_watch(int n, const char *stdout_path = "") {
    return start_errmon(
        {"watch", "-k", "hw"}, [](vhost::SimHost *) {},
        [n](vhost::SimHost *host) {
            if (!host->console.wait_registered(1, 10000)) return;
            for (int i = 0; i < n; ++i) host->console.inject("kern.err: hw error " + std::to_string(i));
            host->console.wait_drained(60000);
        },
        stdout_path);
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

// Records the kernel overwrote before the watch read them: a loss line in
// the output where it was seen, the count at the end, exit status 1.
TEST(ErrmonWatchLoss, ALossIsMarkedInTheOutputAndFailsTheWatch) {
    Child c = start_errmon(
        {"watch", "-j", "-k", "hw"}, [](vhost::SimHost *) {},
        [](vhost::SimHost *host) {
            if (!host->console.wait_registered(1, 10000)) return;
            host->console.inject("kern.err: hw error 0");
            host->console.lose(7);
            host->console.inject("kern.err: hw error 1");
            host->console.wait_drained(60000);
        });
    ASSERT_TRUE(wait_ready(c)) << slurp(c.err);
    kill(c.pid, SIGTERM);  // the loss is written at the stop, if not before
    long long ms = 0;
    int status = wait_end(c, &ms);
    std::string err = slurp(c.err), out = slurp(c.out);
    ASSERT_NE(status, -1);
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("errmon: 7 kernel log records were lost before errmon could read them"), std::string::npos)
        << err;
    EXPECT_NE(out.find("\"family\":\"loss\",\"time_source\":\"errmon\",\"records\":7,"), std::string::npos) << out;
    EXPECT_EQ(lines(out), 3u) << out;  // two events and the loss
    close(c.out);
    close(c.err);
    close(c.ready);
}

// What the service writes, read as the journal reads it: each line a
// priority prefix and one JSON event, at the event's own level.
TEST(ErrmonWatchJournal, EachEventAtItsOwnLevelAndNothingButEvents) {
    Child c = start_errmon(
        {"watch", "-j", "--level-prefix", "-t", "all", "-k", "hw", "-i", "1"},
        [](vhost::SimHost *h) {
            h->kernel.set_machine("qor4u");
            h->kernel.set_release("5.9");
            ecctest::kstat_v2_kernel(h->kernel, {{"DIMM_A1", 0, 0, 0}});
        },
        [](vhost::SimHost *host) {
            if (!host->console.wait_registered(1, 10000)) return;
            host->console.inject_record("kern.crit: hw fault", 2);
            host->console.inject_record("kern.info: hw note", 6);
            host->console.wait_drained(60000);
        });
    ASSERT_TRUE(wait_ready(c)) << slurp(c.err);
    kill(c.pid, SIGTERM);
    long long ms = 0;
    int status = wait_end(c, &ms);
    std::string out = slurp(c.out);
    ASSERT_NE(status, -1);
    EXPECT_EQ(status, 0) << slurp(c.err);
    std::vector<std::string> got;  // the levels of the console events
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        ASSERT_GE(line.size(), 4u) << out;
        EXPECT_EQ(line.substr(3, 1), "{") << "not an event: " << line;
        EXPECT_EQ(line.back(), '}') << line;
        // (The ECC monitor may report its counters too, at warning.)
        if (line.find("\"family\":\"console\"") != std::string::npos) got.push_back(line.substr(0, 3));
        else EXPECT_EQ(line.substr(0, 3), "<4>") << line;
    }
    // The crit record keeps its level; a matched info record is an error.
    EXPECT_EQ(got, (std::vector<std::string>{"<2>", "<3>"})) << out;
    close(c.out);
    close(c.err);
    close(c.ready);
}

// ------------------------------------------------------------ errmon run

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A machine with EDAC-like per-module counters (one module), a temporary
// directory with two FIFOs: the command says "started" into one and waits
// for a line on the other, so that errors are injected while it runs.
class ErrmonRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/errmon-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        started = dir + "/started";
        go = dir + "/go";
        ASSERT_EQ(mkfifo(started.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    }
    void TearDown() override {
        for (const char *f : {"/started", "/go", "/report.json", "/report.xml", "/events.log", "/errlog"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }

    static void machine(vhost::SimHost *h) {
        h->kernel.set_machine("qor4u");
        h->kernel.set_release("5.9");
        ecctest::kstat_v2_kernel(h->kernel, {{"DIMM_A1", 0, 0, 0}, {"mc0/noinfo", 0, 0, 0}});
    }

    // The command of a run that waits for the injection; it ends with
    // status rc (or runs until a signal when rc < 0).
    std::vector<std::string> command(int rc) const {
        std::string script = "echo started > " + started + "; read x < " + go;
        script += rc >= 0 ? "; exit " + std::to_string(rc) : "; exec sleep 100";
        return {"--", "sh", "-c", script};
    }

    // Injects what inject does once the command started, then lets it go
    // on (when it waits for that).
    std::function<void(vhost::SimHost *)> while_running(std::function<void(vhost::SimHost *)> inject) const {
        return [this, inject](vhost::SimHost *h) {
            char buf[16] = {};
            int fd = open(started.c_str(), O_RDONLY);
            ssize_t n = read(fd, buf, sizeof buf);
            (void)n;
            close(fd);
            h->console.wait_registered(1, 10000);
            inject(h);
            h->console.wait_drained(10000);
            int w = open(go.c_str(), O_WRONLY);
            ssize_t k = write(w, "go\n", 3);
            (void)k;
            close(w);
        };
    }

    std::string dir, started, go;
};

// Console message, corrected and uncorrected counts raised.
void hardware_errors(vhost::SimHost *h) {
    h->console.inject("kern.err: EDAC MC0: 1 UE memory read error on DIMM_A1");
    h->kernel.set_named_u64("mm", 0, "ecc-info", 1, 5);
    h->kernel.set_named_u64("mm", 0, "ecc-info", 2, 1);
}
void corrected_only(vhost::SimHost *h) { h->kernel.set_named_u64("mm", 0, "ecc-info", 1, 2); }
void nothing(vhost::SimHost *) {}

TEST_F(ErrmonRun, VerdictsAndReports) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        int command_rc;
        void (*inject)(vhost::SimHost *);
        int want_status;
        const char *want_summary;
        int console, ce, ue;
    };
    const std::vector<Case> cases = {
        {"clean", {}, 0, nothing, 0, "errmon: no hardware errors\n", 0, 0, 0},
        {"clean keeps the command's status", {}, 7, nothing, 7, "errmon: no hardware errors\n", 0, 0, 0},
        {"errors fail the run", {}, 0, hardware_errors, 3, "DIMM_A1: 5 corrected, 1 uncorrected", 1, 5, 1},
        {"--no-fail", {"--no-fail"}, 4, hardware_errors, 4, "not failing the run (--no-fail)", 1, 5, 1},
        {"corrected alone do not fail", {}, 0, corrected_only, 0, "none of them fails the run", 0, 2, 0},
        {"--fail-on ce", {"--fail-on", "ce"}, 0, corrected_only, 3, "DIMM_A1: 2 corrected, 0 uncorrected", 0, 2, 0},
        {"--fail-on=ue ignores console", {"--fail-on=ue"}, 0, hardware_errors, 3, "1 message matched", 1, 5, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"run", "-k", "edac mc0", "-i", "1", "--json", dir + "/report.json",
                                         "--junit", dir + "/report.xml", "--log", dir + "/events.log"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        for (auto &a : command(c.command_rc)) args.push_back(a);
        Child ch = start_errmon(args, machine, while_running(c.inject));
        long long ms = 0;
        int status = wait_end(ch, &ms);
        std::string err = slurp(ch.err);
        ASSERT_NE(status, -1) << err;
        EXPECT_EQ(status, c.want_status) << err;
        EXPECT_NE(err.find(c.want_summary), std::string::npos) << err;
        EXPECT_EQ(slurp(ch.out), "");  // errmon's report never mixes with the command's output

        // The JSON report agrees with the summary.
        std::string json = read_file(dir + "/report.json");
        char counts[128];
        std::snprintf(counts, sizeof counts, "\"counts\":{\"console\":%d,\"ce\":%d,\"ue\":%d,\"fma\":0,\"lost\":0,\"records_lost\":0}",
                      c.console, c.ce, c.ue);
        EXPECT_NE(json.find(counts), std::string::npos) << json;
        EXPECT_NE(json.find("\"status\":" + std::to_string(c.want_status)), std::string::npos) << json;
        // JUnit: a failure exactly when a family fails the run (also under
        // --no-fail, which changes only the exit status).
        std::string xml = read_file(dir + "/report.xml");
        bool fails = c.want_status == 3 || c.options == std::vector<std::string>{"--no-fail"};
        EXPECT_EQ(xml.find("<failure type=\"console\"") != std::string::npos ||
                      xml.find("<failure type=\"ecc\"") != std::string::npos,
                  fails)
            << xml;
        EXPECT_NE(xml.find("<testcase classname=\"errmon.hardware\" name=\"ecc\""), std::string::npos) << xml;
        // The command's own status is a test case of its own.
        EXPECT_EQ(xml.find("<failure type=\"command\" message=\"exited with status " + std::to_string(c.command_rc) +
                           "\"") != std::string::npos,
                  c.command_rc != 0)
            << xml;
        // The log has the console message as it arrived.
        std::string log = read_file(dir + "/events.log");
        EXPECT_EQ(log.find("EDAC MC0: 1 UE") != std::string::npos, c.console > 0) << log;
        close(ch.out);
        close(ch.err);
        close(ch.ready);
    }
}

// Kernel records lost while the command ran: never a clean verdict, in the
// summary, the status and every report; with an error seen, both are said.
TEST_F(ErrmonRun, ALossOfKernelRecordsIsNeverClean) {
    struct Case {
        const char *name;
        bool with_error;
        int want_status;
    };
    for (const Case &c : {Case{"loss alone", false, 4}, Case{"loss and an error", true, 3}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"run", "-t", "gen", "-k", "edac mc0", "--json", dir + "/report.json",
                                         "--junit", dir + "/report.xml"};
        for (auto &a : command(0)) args.push_back(a);
        bool with_error = c.with_error;
        Child ch = start_errmon(args, machine, while_running([with_error](vhost::SimHost *h) {
                                    h->console.inject("kern.info: chatter");
                                    h->console.lose(5);
                                    h->console.inject(with_error ? "kern.err: EDAC MC0: 1 UE on DIMM_A1"
                                                                 : "kern.info: more chatter");
                                }));
        long long ms = 0;
        int status = wait_end(ch, &ms);
        std::string err = slurp(ch.err);
        ASSERT_NE(status, -1) << err;
        EXPECT_EQ(status, c.want_status) << err;
        EXPECT_EQ(err.find("no hardware errors"), std::string::npos) << err;
        EXPECT_NE(err.find("5 kernel log records were lost before errmon could read them"), std::string::npos) << err;
        std::string json = read_file(dir + "/report.json");
        EXPECT_NE(json.find("\"records_lost\":5}"), std::string::npos) << json;
        EXPECT_NE(json.find("\"incomplete\":true"), std::string::npos) << json;
        std::string xml = read_file(dir + "/report.xml");
        EXPECT_NE(xml.find("errors=\"1\""), std::string::npos) << xml;
        EXPECT_NE(xml.find("<error type=\"incomplete\""), std::string::npos) << xml;
        EXPECT_EQ(xml.find("<failure") != std::string::npos, c.with_error) << xml;
        close(ch.out);
        close(ch.err);
    }
}

TEST_F(ErrmonRun, SigtermEndsTheCommandAndTheReportsAreStillWritten) {
    std::vector<std::string> args = {"run", "-k", "edac mc0", "--json", dir + "/report.json", "--junit",
                                     dir + "/report.xml"};
    for (auto &a : command(-1)) args.push_back(a);
    Child ch = start_errmon(args, machine, while_running(hardware_errors));
    ASSERT_TRUE(wait_ready(ch)) << slurp(ch.err);
    kill(ch.pid, SIGTERM);
    long long ms = 0;
    int status = wait_end(ch, &ms);
    std::string err = slurp(ch.err);
    ASSERT_NE(status, -1) << err;
    EXPECT_EQ(status, 3) << err;
    std::string json = read_file(dir + "/report.json");
    EXPECT_NE(json.find("\"command_signal\":15"), std::string::npos) << json;
    EXPECT_NE(json.find("\"command_status\":143"), std::string::npos) << json;
    EXPECT_NE(json.find("{\"name\":\"DIMM_A1\",\"ce\":5,\"ue\":1}"), std::string::npos) << json;
    std::string xml = read_file(dir + "/report.xml");
    EXPECT_NE(xml.find("<failure type=\"command\" message=\"ended by signal 15 (Terminated)\""), std::string::npos)
        << xml;
    close(ch.out);
    close(ch.err);
    close(ch.ready);
}

// What a run could not watch: with the defaults, a family this machine
// lacks is reported as not watched and skipped in JUnit, and fails nothing;
// asked for by --type or --fail-on, it makes the run incomplete.
TEST_F(ErrmonRun, AFamilyNotWatchedIsSaidAndAskedForIsIncomplete) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        int want_status;
        bool want_error;  // the ecc case an error (else skipped)
    };
    const std::vector<Case> cases = {
        {"defaults", {}, 0, false},
        {"--type all", {"-t", "all"}, 4, true},
        {"--fail-on ue", {"--fail-on", "ue"}, 4, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"run", "-k", "edac mc0", "--json", dir + "/report.json", "--junit",
                                         dir + "/report.xml"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        for (auto &a : command(0)) args.push_back(a);
        // A machine without ECC counters.
        Child ch = start_errmon(args, [](vhost::SimHost *) {}, while_running(nothing));
        long long ms = 0;
        int status = wait_end(ch, &ms);
        std::string err = slurp(ch.err);
        ASSERT_NE(status, -1) << err;
        EXPECT_EQ(status, c.want_status) << err;
        EXPECT_NE(err.find("errmon: not watched: ecc (this machine has no memory ECC counters"), std::string::npos)
            << err;
        EXPECT_EQ(err.find("errmon: no hardware errors") != std::string::npos, c.want_status == 0) << err;
        std::string json = read_file(dir + "/report.json");
        EXPECT_NE(json.find("{\"family\":\"ecc\",\"asked\":true,\"watched\":false,\"reason\":\"this machine"),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find("{\"family\":\"console\",\"asked\":true,\"watched\":true,\"reason\":null}"),
                  std::string::npos)
            << json;
        std::string xml = read_file(dir + "/report.xml");
        size_t ecc = xml.find("name=\"ecc\"");
        ASSERT_NE(ecc, std::string::npos) << xml;
        std::string ecc_case = xml.substr(ecc, xml.find("</testcase>", ecc) - ecc);
        EXPECT_EQ(ecc_case.find("<error type=\"not-watched\"") != std::string::npos, c.want_error) << xml;
        EXPECT_EQ(ecc_case.find("<skipped message=\"not watched: ") != std::string::npos, !c.want_error) << xml;
        close(ch.out);
        close(ch.err);
    }
}

// --since-boot on a log whose ring no longer holds the boot's records says
// so, and counts what came before the start apart.
TEST_F(ErrmonRun, SinceBootOnAWrappedRingSaysWhatIsGone) {
    std::vector<std::string> args = {"run", "-t", "gen", "-k", "edac mc0", "--since-boot"};
    for (auto &a : command(0)) args.push_back(a);
    auto setup = [](vhost::SimHost *h) {
        h->console.set_ring_size(3);
        for (int i = 0; i < 5; ++i) h->console.inject("kern.err: EDAC MC0: 1 UE before " + std::to_string(i));
    };
    Child ch = start_errmon(args, setup, while_running([](vhost::SimHost *h) {
                                h->console.inject("kern.err: EDAC MC0: 1 UE while it ran");
                            }));
    long long ms = 0;
    int status = wait_end(ch, &ms);
    std::string err = slurp(ch.err);
    ASSERT_NE(status, -1) << err;
    EXPECT_EQ(status, 3) << err;
    // The ring of three records holds 3 to 5 at the end: 0 to 2 are gone.
    EXPECT_NE(err.find("errmon: note: the kernel log no longer holds the records before sequence number 3"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("2 console messages from before the start"), std::string::npos) << err;
    EXPECT_NE(err.find("console  3 messages matched (1 while the command ran)"), std::string::npos) << err;
    close(ch.out);
    close(ch.err);
}

TEST_F(ErrmonRun, FaultManagerReportsAddedMeanwhile) {
    // A report already in the log at the start is not the run's; the one
    // the command appends is, with the log's time and its class and place.
    const std::string log = dir + "/errlog";
    const std::string append = std::string(FMDLOG_TOOL) + " append " + log + " ";
    ASSERT_EQ(std::system((append + "ereport.cpu.generic-x86.cache cpu=1 >/dev/null").c_str()), 0);
    std::vector<std::string> args = {"run", "-t", "ecc", "-i", "1", "--json", dir + "/report.json", "--",
                                     "sh", "-c", append + "ereport.io.pcie.rc.tmo cpu=7 device=0000:00:1c.0"};
    auto setup = [&log](vhost::SimHost *h) {
        h->kernel.set_machine("qor4u");
        h->kernel.set_release("5.9");
        vhost::sim_fm_install(*h, FMDLOG_LIB, log);
    };
    Child ch = start_errmon(args, setup, nothing);
    long long ms = 0;
    int status = wait_end(ch, &ms);
    std::string err = slurp(ch.err);
    ASSERT_NE(status, -1) << err;
    EXPECT_EQ(status, 3) << err;
    EXPECT_NE(err.find("fma      1 report\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("generic-x86.cache"), std::string::npos) << err;
    std::string json = read_file(dir + "/report.json");
    EXPECT_NE(json.find("\"counts\":{\"console\":0,\"ce\":0,\"ue\":0,\"fma\":1,\"lost\":0,\"records_lost\":0}"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"family\":\"fma\",\"time_source\":\"log\",\"class\":\"ereport.io.pcie.rc.tmo\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"device\":\"0000:00:1c.0\""), std::string::npos) << json;
    close(ch.out);
    close(ch.err);
    close(ch.ready);
}



// run --metrics: what the run saw, the modules from their first snapshot on,
// and at the end viradode_up 0.
TEST_F(ErrmonRun, MetricsFileHoldsTheRunsErrors) {
    std::string prom = dir + "/run.prom";
    std::vector<std::string> args = {"run", "-k", "edac mc0", "-i", "1", "--no-fail", "--metrics", prom};
    for (auto &a : command(0)) args.push_back(a);
    Child c = start_errmon(args, [](vhost::SimHost *h) {
        machine(h);
        h->kernel.set_named_u64("mm", 0, "ecc-info", 1, 2);  // before the start
    }, while_running(hardware_errors));
    long long ms = 0;
    EXPECT_EQ(wait_end(c, &ms), 0) << slurp(c.err);
    std::string text = read_file(prom);
    for (const char *want : {"viradode_console_messages_total{family=\"keys\"} 1\n",
                             "viradode_memory_errors_total{label=\"DIMM_A1\",type=\"corrected\"} 5\n",
                             "viradode_memory_errors_total{label=\"DIMM_A1\",type=\"uncorrected\"} 1\n",
                             "viradode_source_watched{source=\"console\",reason=\"errmon stopped\"} 0\n",
                             "\nviradode_up 0\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want << text;
    unlink(prom.c_str());
    close(c.out);
    close(c.err);
    close(c.ready);
}

// ------------------------------------------------- the node exporter

// GET path from 127.0.0.1:port; the whole answer, or "" when no connection.
std::string http_get(int port, const char *path) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string req = std::string("GET ") + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
        if (write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size())) got = slurp(s);
    }
    close(s);
    return got;
}

// A loopback port free now.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// errmon watch --metrics into the node exporter's textfile directory: a
// console error and an ECC change injected on the simulated host are served
// by the exporter's /metrics, and once errmon stopped it serves viradode_up 0.
TEST_F(ErrmonRun, NodeExporterServesTheMetrics) {
    const char *exporter = "/usr/bin/prometheus-node-exporter";
    if (access(exporter, X_OK) != 0)
        GTEST_SKIP() << "prometheus-node-exporter is missing (Debian package; scripts/deps.sh installs it)";
    int port = free_port();
    ASSERT_GT(port, 0);
    std::string listen = "127.0.0.1:" + std::to_string(port), textdir = "--collector.textfile.directory=" + dir;
    std::fflush(nullptr);
    pid_t ne = fork();
    if (ne == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(exporter, exporter, ("--web.listen-address=" + listen).c_str(), "--collector.disable-defaults",
              "--collector.textfile", textdir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(ne, 0);
    std::string prom = dir + "/viradode.prom";
    // The fetch that has what is wanted, within a bound (the exporter and
    // errmon start as fast as the machine lets them).
    auto served = [&](const std::vector<std::string> &want) {
        std::string got;
        for (int i = 0; i < 300; ++i) {
            got = http_get(port, "/metrics");
            bool all = !got.empty();
            for (const std::string &w : want) all = all && got.find(w) != std::string::npos;
            if (all) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "not served: " << want.front() << "\n" << got;
        return got;
    };
    Child c = start_errmon(
        {"watch", "-t", "all", "-c", std::string(VIRADODE_SOURCE_DIR) + "/conf/edac.conf", "-i", "1", "--metrics", prom},
        [](vhost::SimHost *h) {
            machine(h);
            h->clock.set_manual(true);
        },
        [](vhost::SimHost *h) {
            if (!h->console.wait_registered(1, 10000)) return;
            // The console reader and the ECC monitor asleep on the clock: the
            // ECC monitor took its first snapshot, so the change comes after
            // it and its next check sees it.
            if (!h->clock.wait_sleepers(2, 10000)) return;
            h->console.inject("kern.err: EDAC MC0: 1 UE memory read error on DIMM_A1");
            h->kernel.set_named_u64("mm", 0, "ecc-info", 1, 4);
            h->clock.advance(2000);
            h->console.wait_drained(10000);
        });
    EXPECT_TRUE(wait_ready(c));
    served({"viradode_console_messages_total{class=\"uncorrected\",family=\"edac\"} 1",
            "viradode_memory_errors_total{label=\"DIMM_A1\",type=\"corrected\"} 4",
            "viradode_source_watched{reason=\"\",source=\"console\"} 1", "viradode_up 1"});
    kill(c.pid, SIGTERM);
    long long ms = 0;
    EXPECT_EQ(wait_end(c, &ms), 0) << slurp(c.err);
    served({"viradode_up 0", "viradode_source_watched{reason=\"errmon stopped\",source=\"console\"} 0"});
    // The file was the exporter's to read: no error about it.
    std::string errs = http_get(port, "/metrics");
    EXPECT_NE(errs.find("node_textfile_scrape_error 0"), std::string::npos) << errs;
    kill(ne, SIGTERM);
    waitpid(ne, nullptr, 0);
    unlink(prom.c_str());
    close(c.out);
    close(c.err);
    close(c.ready);
}

}  // namespace
