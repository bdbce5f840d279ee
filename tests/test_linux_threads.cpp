// Threads of the Linux host: they take no signal of the process, and
// creating them leaves the caller's signal mask as it was.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "linux_host.h"

namespace {

std::atomic<int> g_blocked{-1};

void *report_mask(void *) {
    sigset_t m;
    pthread_sigmask(SIG_SETMASK, nullptr, &m);
    bool all = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGCHLD})
        all = all && sigismember(&m, sig) == 1;
    g_blocked.store(all ? 1 : 0);
    return nullptr;
}

TEST(LinuxThreads, StartWithEverySignalBlockedAndLeaveTheCallersMaskAlone) {
    vhost::LinuxHost h;
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // the caller's own choice
    ASSERT_EQ(h.thread_create(report_mask, nullptr), 0);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&after, SIGTERM), 0);
    EXPECT_EQ(sigismember(&after, SIGINT), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_blocked.load() < 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(g_blocked.load(), 1);
}

}  // namespace
