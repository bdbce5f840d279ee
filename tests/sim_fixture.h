// sim_fixture.h - what the tests share: the simulated host, captured
// messages and a recorder of callbacks.
#ifndef VIRADODE_TEST_SIM_FIXTURE_H
#define VIRADODE_TEST_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "krotest.h"
#include "sim_host.h"
#include "viradode.h"

namespace testkit {

struct Message {
    int level;
    std::string text;
};

// Messages emitted since the capture began.
inline std::vector<Message> captured() {
    std::vector<Message> out;
    size_t n = krotest_captured_count();
    for (size_t i = 0; i < n; ++i) out.push_back({krotest_captured_level(i), krotest_captured_text(i)});
    return out;
}

inline int count_text(const std::string &text) {
    int n = 0;
    for (auto &m : captured()) n += m.text == text ? 1 : 0;
    return n;
}

// One callback as the client saw it.
struct Event {
    int type;
    std::string cfname, msg, key;
    bool has_cfname, has_msg, has_key, has_ecc;
    int32_t ecc_total;
    // The kernel record of the message (kro_em_event_record), if it had one.
    bool has_record = false;
    kro_em_record_t record{};
};

// Records every callback of every monitor (callbacks are serialised by the
// library; the recorder's own lock guards the test's reads).
class Recorder {
public:
    static Recorder &get() {
        static Recorder r;
        return r;
    }
    static void callback(em_event_t *ev) { get().record(ev); }
    // A callback that asks to stop after recording.
    static void stop_callback(em_event_t *ev) {
        get().record(ev);
        ev->ev_stop = 1;
    }

    void record(em_event_t *ev) {
        // Callbacks must never overlap.
        int inside = ++inside_;
        EXPECT_EQ(inside, 1) << "callbacks overlap";
        Event e{ev->ev_type,
                ev->ev_cfname ? ev->ev_cfname : "",
                ev->ev_msg ? ev->ev_msg : "",
                ev->ev_key ? ev->ev_key : "",
                ev->ev_cfname != nullptr,
                ev->ev_msg != nullptr,
                ev->ev_key != nullptr,
                ev->ev_ecc_info != nullptr,
                ev->ev_ecc_info ? ev->ev_ecc_info->ei_total : 0};
        e.has_record = kro_em_event_record(ev, &e.record) == 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            events_.push_back(e);
        }
        --inside_;
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(lock_);
        return events_.size();
    }
    // Real-time wait until at least n events arrived.
    bool wait_for(size_t n, int timeout_ms = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

private:
    std::mutex lock_;
    std::vector<Event> events_;
    std::atomic<int> inside_{0};
};

// A test on the simulated host with messages captured.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { krotest_capture_start(); }
    void TearDown() override { krotest_capture_stop(); }
    vhost::SimHostScope host;
};

}  // namespace testkit

#endif
