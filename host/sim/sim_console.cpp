// The simulated console-log driver.
#include "sim_console.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim_host.h"

namespace vhost {

void SimConsole::inject(const std::string &msg) {
    {
        std::lock_guard<std::mutex> g(clock_.lock());
        for (auto &[fd, r] : readers_)
            if (r.registered) r.queue.push_back(msg);
    }
    clock_.notify();
}

void SimConsole::inject_all(const std::vector<std::string> &msgs) {
    {
        std::lock_guard<std::mutex> g(clock_.lock());
        for (auto &[fd, r] : readers_)
            if (r.registered) r.queue.insert(r.queue.end(), msgs.begin(), msgs.end());
    }
    clock_.notify();
}

int SimConsole::woken() {
    std::lock_guard<std::mutex> g(clock_.lock());
    return woken_;
}

void SimConsole::fail_open(int times, int err) {
    std::lock_guard<std::mutex> g(clock_.lock());
    open_fail_ = times;
    open_err_ = err;
}

void SimConsole::busy_register(int times) {
    std::lock_guard<std::mutex> g(clock_.lock());
    busy_ = times;
}

void SimConsole::fail_register(int err) {
    std::lock_guard<std::mutex> g(clock_.lock());
    register_err_ = err;
}

void SimConsole::fail_poll(int err, int times) {
    std::lock_guard<std::mutex> g(clock_.lock());
    poll_err_ = err;
    poll_fail_ = times;
}

void SimConsole::fail_getmsg(int err) {
    std::lock_guard<std::mutex> g(clock_.lock());
    getmsg_err_ = err;
}

int SimConsole::open_attempts() {
    std::lock_guard<std::mutex> g(clock_.lock());
    return open_attempts_;
}

int SimConsole::registered() {
    std::lock_guard<std::mutex> g(clock_.lock());
    int n = 0;
    for (auto &[fd, r] : readers_) n += r.registered ? 1 : 0;
    return n;
}

int SimConsole::closes() {
    std::lock_guard<std::mutex> g(clock_.lock());
    return closes_;
}

bool SimConsole::wait_registered(int n, int real_timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
    while (registered() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool SimConsole::drained_locked() {
    for (auto &[fd, r] : readers_)
        if (r.registered && (!r.queue.empty() || r.reading)) return false;
    return true;
}

bool SimConsole::wait_drained(int real_timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(clock_.lock());
            if (drained_locked()) return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

int SimConsole::open(const char *) {
    std::lock_guard<std::mutex> g(clock_.lock());
    ++open_attempts_;
    if (open_fail_ > 0) {
        --open_fail_;
        errno = open_err_;
        return -1;
    }
    int fd = next_fd_++;
    readers_[fd];
    return fd;
}

int SimConsole::register_console(int fd) {
    std::lock_guard<std::mutex> g(clock_.lock());
    auto it = readers_.find(fd);
    if (it == readers_.end()) {
        errno = EBADF;
        return -1;
    }
    if (busy_ > 0) {
        --busy_;
        errno = EBUSY;
        return -1;
    }
    if (register_err_ != 0) {
        errno = register_err_;
        register_err_ = 0;
        return -1;
    }
    it->second.registered = true;
    return 0;
}

int SimConsole::poll(int fd, int timeout_ms, short *revents) {
    {
        std::lock_guard<std::mutex> g(clock_.lock());
        if (poll_fail_ > 0) {
            --poll_fail_;
            errno = poll_err_;
            return -1;
        }
        auto it = readers_.find(fd);
        if (it == readers_.end()) {
            errno = EBADF;
            return -1;
        }
        // Back from the last message; a poll without waiting is a reader
        // looking for more of one burst, still busy with what it read.
        if (timeout_ms > 0) it->second.reading = false;
    }
    clock_.notify();
    int64_t deadline = clock_.now_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    bool ready = clock_.wait_until(deadline, [&] {
        auto it = readers_.find(fd);
        return it != readers_.end() && !it->second.queue.empty();
    });
    if (revents != nullptr) *revents = ready ? 0x0001 : 0;
    if (ready && timeout_ms > 0) {
        std::lock_guard<std::mutex> g(clock_.lock());
        ++woken_;
    }
    return ready ? 1 : 0;
}

int SimConsole::getmsg(int fd, char *ctl, int ctl_max, char *data, int data_max, int *flags) {
    std::lock_guard<std::mutex> g(clock_.lock());
    if (getmsg_err_ != 0) {
        errno = getmsg_err_;
        getmsg_err_ = 0;
        return -1;
    }
    auto it = readers_.find(fd);
    if (it == readers_.end()) {
        errno = EBADF;
        return -1;
    }
    Reader &r = it->second;
    if (ctl != nullptr && ctl_max > 0) std::memset(ctl, 0, static_cast<size_t>(ctl_max));
    if (flags != nullptr) *flags = 0;
    if (r.queue.empty()) {
        if (data != nullptr && data_max > 0) data[0] = '\0';
        return 0;
    }
    const std::string &m = r.queue.front();
    size_t left = m.size() - r.offset;
    size_t n = data_max > 0 ? std::min(left, static_cast<size_t>(data_max)) : 0;
    if (data != nullptr && n > 0) std::memcpy(data, m.data() + r.offset, n);
    if (data != nullptr && n < static_cast<size_t>(data_max)) data[n] = '\0';
    r.offset += n;
    r.reading = true;
    if (r.offset >= m.size()) {
        r.queue.pop_front();
        r.offset = 0;
    }
    return 0;
}

int SimConsole::close(int fd) {
    {
        std::lock_guard<std::mutex> g(clock_.lock());
        readers_.erase(fd);
        ++closes_;
    }
    clock_.notify();
    return 0;
}

}  // namespace vhost
