// End to end on this machine: a generic monitor on the default host sees a
// line written to the kernel log.  Skipped where the kernel log cannot be
// read or written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "krotest.h"
#include "viradode.h"

namespace {

std::mutex g_lock;
std::string g_msg;
int g_type = 0;
std::atomic<int> g_events{0};

void on_event(em_event_t *ev) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_events.load() == 0) {
        g_msg = ev->ev_msg != nullptr ? ev->ev_msg : "";
        g_type = ev->ev_type;
    }
    g_events.fetch_add(1);
}

TEST(KmsgEndToEnd, GenericMonitorSeesKernelLogLine) {
    int rfd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (rfd < 0) GTEST_SKIP() << "/dev/kmsg cannot be read";
    close(rfd);
    int wfd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (wfd < 0) GTEST_SKIP() << "/dev/kmsg cannot be written";

    std::random_device rd;
    std::string keyword = "viradode-e2e-" + std::to_string(getpid()) + "-" + std::to_string(rd());
    int id = kro_reg_err_monitor(KRO_EM_GEN, on_event, KRO_EM_OPT_KEYWORD, keyword.c_str(),
                                 KRO_EM_OPT_END);
    ASSERT_GE(id, 0);

    // The reader starts at the end of the log once its thread is up; write
    // the line again every half second until it is seen.
    const std::string line = "<3>" + keyword + "\n";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto next_write = std::chrono::steady_clock::now();
    while (g_events.load() == 0 && std::chrono::steady_clock::now() < end) {
        if (std::chrono::steady_clock::now() >= next_write) {
            ASSERT_EQ(write(wfd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            next_write += std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(wfd);
    EXPECT_EQ(kro_em_shutdown(id), 0);

    ASSERT_GE(g_events.load(), 1) << "no callback within 5 s";
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_EQ(g_type, KRO_EM_GEN);
    EXPECT_NE(g_msg.find(keyword), std::string::npos) << g_msg;
    // A line written from user space without a facility is logged as "user".
    EXPECT_EQ(g_msg, "user.err: " + keyword) << g_msg;
}

}  // namespace
