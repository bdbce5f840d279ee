// End to end on this machine: a generic monitor on the Linux host sees
// lines written to the kernel log, each event with its own record.  Needs
// root (to write /dev/kmsg); skipped, saying so, otherwise.  It writes
// tagged lines; a burst lifts /proc/sys/kernel/printk_devkmsg to "on" (the
// kernel's rate limit would drop most of it) and restores it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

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
struct Got {
    std::string msg;
    bool has_record;
    kro_em_record_t rec;
};
std::vector<Got> g_got;

void on_event(em_event_t *ev) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_events++ == 0) {
        g_msg = ev->ev_msg != nullptr ? ev->ev_msg : "";
        g_type = ev->ev_type;
    }
    Got got{ev->ev_msg != nullptr ? ev->ev_msg : "", false, {}};
    got.has_record = kro_em_event_record(ev, &got.rec) == 0;
    g_got.push_back(got);
    g_cond.notify_all();
}

// /proc/sys/kernel/printk_devkmsg at "on" while it lives, restored after.
class DevkmsgOn {
public:
    DevkmsgOn() {
        std::ifstream in(kKnob);
        std::getline(in, saved_);
        if (!saved_.empty()) ok_ = write("on");
    }
    ~DevkmsgOn() {
        if (ok_) write(saved_);
    }
    bool ok() const { return ok_; }

private:
    static constexpr const char *kKnob = "/proc/sys/kernel/printk_devkmsg";
    static bool write(const std::string &v) {
        std::ofstream out(kKnob);
        out << v << "\n";
        out.flush();
        return static_cast<bool>(out);
    }
    std::string saved_;
    bool ok_ = false;
};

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

// A burst of records with different priorities, and records of the
// kernel's largest sizes with the key at their very end: every record one
// event, each with its own sequence number and priority.
TEST(KmsgEndToEnd, EveryRecordOfABurstIsOneEventWithItsOwnRecord) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (writes to /dev/kmsg)";
    int wfd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (wfd < 0 && errno == ENOENT) GTEST_SKIP() << "no /dev/kmsg on this machine";
    ASSERT_GE(wfd, 0) << "/dev/kmsg: " << std::strerror(errno);
    DevkmsgOn on;
    if (!on.ok()) GTEST_SKIP() << "printk_devkmsg cannot be set to on: a burst would be rate-limited";

    RegisteringHost host;
    vhost::set_host(&host);
    std::random_device rd;
    std::string tag = "viradode-burst-" + std::to_string(getpid()) + "-" + std::to_string(rd());
    int id = kro_reg_err_monitor(KRO_EM_GEN, on_event, KRO_EM_OPT_KEYWORD, tag.c_str(), KRO_EM_OPT_END);
    ASSERT_GE(id, 0);
    const auto bound = std::chrono::seconds(30);  // only keeps a broken reader from hanging
    {
        std::unique_lock<std::mutex> g(g_lock);
        ASSERT_TRUE(g_cond.wait_for(g, bound, [] { return g_registered; })) << "the reader never registered";
    }
    // err, warning, info, daemon.err: a write that names no facility is logged as user's.
    const int prios[] = {3, 4, 6, 27};
    const int logged[] = {11, 12, 14, 27};
    constexpr int kBurst = 64;
    for (int i = 0; i < kBurst; ++i) {
        std::string line = "<" + std::to_string(prios[i % 4]) + ">EDAC MC0: 1 CE " + tag + " id=" + std::to_string(i) + "\n";
        ASSERT_EQ(write(wfd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // 1013 to 1020 bytes of text, the key at the end: 1020 with "<4>" and
    // the newline is the 1024 bytes a write to /dev/kmsg may hold at most;
    // the facility prefix makes each message longer than 1024.
    std::vector<std::string> longest;
    for (size_t n = 1013; n <= 1020; ++n) {
        longest.push_back(std::string(n - tag.size() - 1, 'p') + " " + tag);
        std::string line = "<4>" + longest.back() + "\n";
        ASSERT_EQ(write(wfd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    close(wfd);
    const size_t want = kBurst + longest.size();
    {
        std::unique_lock<std::mutex> g(g_lock);
        EXPECT_TRUE(g_cond.wait_for(g, bound, [&] { return g_got.size() >= want; }));
    }
    EXPECT_EQ(kro_em_shutdown(id), 0);
    kro_em_log_stats_t st{};
    EXPECT_EQ(kro_em_log_stats(id, &st), 0);
    vhost::set_host(nullptr);

    std::lock_guard<std::mutex> g(g_lock);
    ASSERT_EQ(g_got.size(), want);
    EXPECT_EQ(st.ls_lost, 0u);
    for (int i = 0; i < kBurst; ++i) {
        SCOPED_TRACE(i);
        const Got &e = g_got[static_cast<size_t>(i)];
        ASSERT_TRUE(e.has_record);
        EXPECT_NE(e.msg.find(" id=" + std::to_string(i)), std::string::npos) << e.msg;
        EXPECT_EQ(e.rec.er_priority, logged[i % 4]);
        if (i > 0) {
            EXPECT_GT(e.rec.er_seq, g_got[static_cast<size_t>(i - 1)].rec.er_seq);
        }
    }
    for (size_t i = 0; i < longest.size(); ++i) {
        const Got &e = g_got[kBurst + i];
        ASSERT_TRUE(e.has_record);
        EXPECT_EQ(e.rec.er_priority, 12);
        EXPECT_EQ(e.msg, "user.warning: " + longest[i]) << "text of " << longest[i].size() << " bytes";
    }
}

}  // namespace
