// The simulated console-log driver.
#include "sim_console.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "host.h"
#include "sim_host.h"

namespace vhost {

namespace {
// Simulates a kernel console log in memory, driven by a simulated clock. Injected messages become
// numbered records that go to the queue of each registered reader and to a bounded ring, from
// which a newly opened reader is filled. A reader opens, registers, then alternates poll and
// getmsg until it closes. Readers, the ring, counters and pending failures share the clock's
// mutex, and methods ending in _locked expect the caller to hold it. Code that queues records
// notifies the clock afterwards so that a waiting poll looks again.
constexpr unsigned kKernErr = 3;  // kern.err
}

SimConsole::SimConsole(SimClock &clock) : clock_(clock), boot_ms_(clock.now_ms()) {}

// Sequence numbers only move forward: with next_seq_ at 5, a requested 9 is used and the next
// becomes 10, while a requested 3 or 0 yields 5. The loss mark is consumed here, so just the first
// record after a loss carries it. Time before boot counts as 0.
SimConsole::Record SimConsole::make_record_locked(const std::string &msg, unsigned prio, uint64_t seq) {
    if (seq == 0 || seq < next_seq_) seq = next_seq_;
    next_seq_ = seq + 1;
    int64_t ms = clock_.now_ms_locked() - boot_ms_;
    bool after = lost_pending_;
    lost_pending_ = false;
    return Record{msg, prio, seq, static_cast<uint64_t>(ms < 0 ? 0 : ms) * 1000, after};
}

// Unregistered readers get nothing here; they keep the ring copy taken at open. The ring is
// trimmed from the oldest end, so a ring size of 0 retains no record.
void SimConsole::deliver_locked(const Record &rec) {
    for (auto &[fd, r] : readers_)
        if (r.registered) r.queue.push_back(rec);
    ring_.push_back(rec);
    while (ring_.size() > ring_size_) ring_.pop_front();
}

void SimConsole::inject(const std::string &msg) {
    {
        std::lock_guard<std::mutex> g(clock_.lock());
        deliver_locked(make_record_locked(msg, kKernErr, 0));
    }
    // Called once the guard's scope has ended, so a woken poll need not wait for this thread to
    // release the mutex.
    clock_.notify();
}

void SimConsole::inject_all(const std::vector<std::string> &msgs) {
    {
        // Held across the whole loop, so no poll or getmsg can see part of the batch.
        std::lock_guard<std::mutex> g(clock_.lock());
        for (const std::string &m : msgs) deliver_locked(make_record_locked(m, kKernErr, 0));
    }
    clock_.notify();
}

void SimConsole::inject_record(const std::string &msg, unsigned prio, uint64_t seq) {
    {
        std::lock_guard<std::mutex> g(clock_.lock());
        deliver_locked(make_record_locked(msg, prio, seq));
    }
    clock_.notify();
}

void SimConsole::lose(uint64_t n) {
    std::lock_guard<std::mutex> g(clock_.lock());
    if (n == 0) return;
    // With next_seq_ at 3, lose(5) makes the next record number 8. Records already in readers'
    // queues stay readable.
    next_seq_ += n;
    ring_.clear();  // what the ring held was overwritten too
    lost_pending_ = true;
}

uint64_t SimConsole::next_seq() {
    std::lock_guard<std::mutex> g(clock_.lock());
    return next_seq_;
}

void SimConsole::set_ring_size(size_t n) {
    std::lock_guard<std::mutex> g(clock_.lock());
    ring_size_ = n;
    while (ring_.size() > ring_size_) ring_.pop_front();
}

size_t SimConsole::ring_size() {
    std::lock_guard<std::mutex> g(clock_.lock());
    return ring_size_;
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

// The limit is real time, not simulated time. The mutex is taken anew on each round, leaving the
// reader's thread free to register in between.
bool SimConsole::wait_registered(int n, int real_timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
    while (registered() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// An empty queue is not enough: reading stays set after getmsg until the reader polls again with a
// positive time-out, which shows it has finished with the message. With no registered readers the
// answer is true.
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
    // Not registered: the log from its oldest record.
    Reader &r = readers_[fd];
    r.queue.assign(ring_.begin(), ring_.end());
    return fd;
}

int SimConsole::register_console(int fd) {
    std::lock_guard<std::mutex> g(clock_.lock());
    auto it = readers_.find(fd);
    if (it == readers_.end()) {
        errno = EBADF;
        return -1;
    }
    // Busy answers are used up before the single refusal: busy_register(2) with fail_register(EIO)
    // gives EBUSY, EBUSY, EIO, then success.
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
    // From now on: only what is logged after the registration.
    it->second.registered = true;
    // Drops the ring copy made at open, along with any half-read message, hence the offset reset.
    it->second.queue.clear();
    it->second.offset = 0;
    it->second.next_seq = static_cast<int64_t>(next_seq_);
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
    // The reader is looked up again on each check because close may erase it during the wait,
    // which would leave a saved iterator dangling. A closed reader counts as not ready.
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
    const Record &rec = r.queue.front();
    const std::string &m = rec.text;
    // The header fields are copied now because rec refers to the queue's front, which pop_front
    // destroys below.
    LogCtl lc{LOGCTL_RECORD, rec.prio, rec.seq, rec.usec};
    // Just the first piece of a split message reports the loss.
    if (r.offset == 0 && rec.after_loss) lc.lc_flags |= LOGCTL_LOST;
    size_t left = m.size() - r.offset;
    // A 10-byte message read with data_max 4 arrives as 4, 4 and 2 bytes, the first two flagged
    // LOGCTL_MORE. A piece that fills the buffer gets no terminating NUL.
    size_t n = data_max > 0 ? std::min(left, static_cast<size_t>(data_max)) : 0;
    if (data != nullptr && n > 0) std::memcpy(data, m.data() + r.offset, n);
    if (data != nullptr && n < static_cast<size_t>(data_max)) data[n] = '\0';
    r.offset += n;
    r.reading = true;
    if (r.offset >= m.size()) {
        r.queue.pop_front();
        r.offset = 0;
    } else {
        lc.lc_flags |= LOGCTL_MORE;
    }
    // A control buffer too small for the whole header is left zeroed rather than partly filled.
    if (ctl != nullptr && ctl_max >= static_cast<int>(sizeof lc)) std::memcpy(ctl, &lc, sizeof lc);
    return 0;
}

// An unknown descriptor also succeeds and is counted in closes_.
int SimConsole::close(int fd) {
    {
        std::lock_guard<std::mutex> g(clock_.lock());
        readers_.erase(fd);
        ++closes_;
    }
    clock_.notify();
    return 0;
}

int64_t SimConsole::next_seq_of(int fd) {
    std::lock_guard<std::mutex> g(clock_.lock());
    auto it = readers_.find(fd);
    return it != readers_.end() ? it->second.next_seq : -1;
}

}  // namespace vhost
