// End to end on this machine: a generic monitor on the Linux host sees a
// line written to the kernel log.  Needs root (to write /dev/kmsg); skipped,
// saying so, otherwise.  It writes one tagged line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "host.h"
#include "krotest.h"
#include "linux_host.h"
#include "viradode.h"

namespace {

std::mutex g_lock;
std::condition_variable g_cond;
bool g_registered = false;
std::string g_msg;
int g_type = 0;
int g_events = 0;

void on_event(em_event_t *ev) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_events++ == 0) {
        g_msg = ev->ev_msg != nullptr ? ev->ev_msg : "";
        g_type = ev->ev_type;
    }
    g_cond.notify_all();
}

// The Linux host, telling when the reader has registered: from then on it
// sees every line written.
class RegisteringHost : public vhost::LinuxHost {
public:
    int log_register_console(int fd) override {
        int rc = LinuxHost::log_register_console(fd);
        if (rc == 0) {
            std::lock_guard<std::mutex> g(g_lock);
            g_registered = true;
            g_cond.notify_all();
        }
        return rc;
    }
};

TEST(KmsgEndToEnd, GenericMonitorSeesKernelLogLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (writes to /dev/kmsg)";
    int wfd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (wfd < 0 && errno == ENOENT) GTEST_SKIP() << "no /dev/kmsg on this machine";
    ASSERT_GE(wfd, 0) << "/dev/kmsg: " << std::strerror(errno);

    RegisteringHost host;
    vhost::set_host(&host);
    std::random_device rd;
    std::string keyword = "viradode-e2e-" + std::to_string(getpid()) + "-" + std::to_string(rd());
    int id = kro_reg_err_monitor(KRO_EM_GEN, on_event, KRO_EM_OPT_KEYWORD, keyword.c_str(),
                                 KRO_EM_OPT_END);
    ASSERT_GE(id, 0);

    // The bound only keeps a broken reader from hanging the test.
    const auto bound = std::chrono::seconds(30);
    {
        std::unique_lock<std::mutex> g(g_lock);
        ASSERT_TRUE(g_cond.wait_for(g, bound, [] { return g_registered; }))
            << "the reader never registered";
    }
    const std::string line = "<3>" + keyword + "\n";
    ASSERT_EQ(write(wfd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(wfd);
    {
        std::unique_lock<std::mutex> g(g_lock);
        EXPECT_TRUE(g_cond.wait_for(g, bound, [] { return g_events > 0; })) << "no callback";
    }
    EXPECT_EQ(kro_em_shutdown(id), 0);
    vhost::set_host(nullptr);

    std::lock_guard<std::mutex> g(g_lock);
    ASSERT_EQ(g_events, 1);
    EXPECT_EQ(g_type, KRO_EM_GEN);
    // A line written from user space without a facility is logged as "user".
    EXPECT_EQ(g_msg, "user.err: " + keyword);
}

}  // namespace
