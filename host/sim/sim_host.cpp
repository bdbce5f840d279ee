// The simulated host: clock, memory, threads and the delegation to the
// simulated console, kernel and fault manager.
#include "sim_host.h"
#include "enomem.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

namespace vhost {

// ------------------------------------------------------------------ clock

SimClock::SimClock(int64_t start_s) : now_(start_s * 1000) {}

int64_t SimClock::now_ms() {
    std::lock_guard<std::mutex> g(lock_);
    return now_;
}

void SimClock::set_manual(bool manual) {
    manual_.store(manual);
    // The flag is changed outside lock_, so blocked sleepers must be woken to look at it again;
    // leaving manual mode releases them without moving the clock.
    notify();
}

void SimClock::advance(int64_t ms) {
    {
        std::lock_guard<std::mutex> g(lock_);
        now_ += ms;
    }
    cv_.notify_all();
}

void SimClock::set_ms(int64_t ms) {
    {
        std::lock_guard<std::mutex> g(lock_);
        now_ = ms;
    }
    cv_.notify_all();
}

void SimClock::sleep(int64_t ms) {
    if (ms < 0) ms = 0;
    std::unique_lock<std::mutex> g(lock_);
    // Counted with its deadline, under the lock: a test that sees this sleep
    // counted and then advances the clock wakes it (counted before, the
    // advance could land before the deadline was taken and be missed).
    slept_ += ms;
    if (!manual_.load()) {
        now_ += ms;
        g.unlock();
        std::this_thread::yield();
        return;
    }
    // The deadline is absolute virtual time: at 5000, a sleep of 200 ends at 5200, so advance(199)
    // leaves it blocked and one more millisecond wakes it.
    int64_t deadline = now_ + ms;
    ++sleepers_;
    // wait_sleepers() waits on the same condition variable and has to look again now that the
    // count has gone up.
    cv_.notify_all();
    cv_.wait(g, [&] { return now_ >= deadline || !manual_.load(); });
    --sleepers_;
}

// The empty critical section closes a gap: a waiter that has tested its predicate but not yet
// blocked still holds lock_. Once the lock has been passed through, that waiter is either blocked
// and gets the notification, or will test again and see the new state. Callers must not hold
// lock_, which is not recursive.
void SimClock::notify() {
    { std::lock_guard<std::mutex> g(lock_); }
    cv_.notify_all();
}

int SimClock::sleepers() {
    std::lock_guard<std::mutex> g(lock_);
    return sleepers_;
}

bool SimClock::wait_sleepers(int n, int real_timeout_ms) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::milliseconds(real_timeout_ms),
                        [&] { return sleepers_ >= n; });
}

// ------------------------------------------------------------------- host

SimHost::SimHost() : console(clock) {}
SimHost::~SimHost() = default;

// The relative n becomes an absolute allocation number: after 10 allocations, n = 3 stores 13.
// Failed attempts count too, and 0 or a negative n switches the failure off.
void SimHost::fail_alloc_at(long n) { fail_at_.store(n > 0 ? allocs_.load() + n : 0); }
void SimHost::fail_alloc_from(long n) { fail_from_.store(n > 0 ? allocs_.load() + n : 0); }

// Counts the attempt first, so numbers start at 1 and 0 can mean no failure. With both limits at
// 13, attempt 13 fails through either one and attempt 14 just through fail_from_.
bool SimHost::should_fail_alloc() {
    long k = ++allocs_;
    long at = fail_at_.load();
    long from = fail_from_.load();
    if ((at != 0 && k == at) || (from != 0 && k >= from)) {
        errno = ENOMEM;
        return true;
    }
    return false;
}

// The accounting's own allocation may fail in a test that fails C++
// allocations: the block is then given back and the allocation fails.
void *SimHost::note_alloc(void *p, size_t size) {
    if (p == nullptr) return nullptr;
    try {
        std::lock_guard<std::mutex> g(mem_lock_);
        live_[p] = size;
    } catch (const std::bad_alloc &) {
        std::free(p);
        errno = ENOMEM;
        return nullptr;
    }
    return p;
}

long SimHost::live_allocs() {
    std::lock_guard<std::mutex> g(mem_lock_);
    return static_cast<long>(live_.size());
}

size_t SimHost::live_bytes() {
    std::lock_guard<std::mutex> g(mem_lock_);
    size_t n = 0;
    for (auto &[p, s] : live_) n += s;
    return n;
}

void *SimHost::mem_alloc(size_t size) {
    if (should_fail_alloc()) return nullptr;
    // malloc(0) may return null, which a caller would take for failure, so one byte is allocated
    // while the accounting keeps the requested 0.
    return note_alloc(std::malloc(size == 0 ? 1 : size), size);
}

void *SimHost::mem_calloc(size_t n, size_t size) {
    if (should_fail_alloc()) return nullptr;
    // A wrapped n * size is not recorded: calloc returns null when the product overflows, and
    // note_alloc then stores nothing.
    return note_alloc(std::calloc(n == 0 ? 1 : n, size == 0 ? 1 : size), n * size);
}

void *SimHost::mem_realloc(void *p, size_t size) {
    if (should_fail_alloc()) return nullptr;
    if (p == nullptr) return note_alloc(std::malloc(size == 0 ? 1 : size), size);
    // The entry moves to the new address: nothing to allocate.
    std::lock_guard<std::mutex> g(mem_lock_);
    // The entry is taken out before realloc may release p, and mem_lock_ stays held until it is
    // back: another thread that gets the old address from malloc must wait in note_alloc, so the
    // two entries cannot be mixed up.
    auto node = live_.extract(p);
    void *q = std::realloc(p, size == 0 ? 1 : size);
    if (!node.empty()) {
        if (q != nullptr) {
            node.key() = q;
            node.mapped() = size;
        }
        // When realloc failed, the node still has its old key and size, so the old block stays
        // accounted for.
        live_.insert(std::move(node));
    }
    return q;
}

void SimHost::mem_free(void *p) {
    if (p == nullptr) return;
    {
        std::lock_guard<std::mutex> g(mem_lock_);
        // Removed before the free: afterwards another thread could receive the same address and
        // record it, and this erase would drop that thread's entry.
        live_.erase(p);
    }
    std::free(p);
}

void SimHost::fail_thread_at(int n) { thread_fail_at_.store(n > 0 ? thread_calls_.load() + n : 0); }

namespace {
struct ThreadStart {
    void *(*fn)(void *);
    void *arg;
    std::atomic<int> *running;
};
}  // namespace

// Errors are returned as a value in the manner of pthread_create, not left in errno.
int SimHost::thread_create(void *(*fn)(void *), void *arg) {
    int k = ++thread_calls_;
    if (thread_fail_at_.load() != 0 && k == thread_fail_at_.load()) return EAGAIN;
    ++threads_created_;
    // Counted before the thread starts, so that a wait_threads_done() right after this call cannot
    // see zero while the thread is still to run; the catch block takes both counts back.
    ++threads_running_;
    ThreadStart st{fn, arg, &threads_running_};
    try {
        std::thread([st] {
            st.fn(st.arg);
            // The thread's last use of the host's memory: once the count reaches zero,
            // SimHostScope may delete the host.
            st.running->fetch_sub(1);
        }).detach();
    } catch (...) {
        --threads_running_;
        --threads_created_;
        return EAGAIN;
    }
    return 0;
}

// Polls against the steady clock, because the virtual one may stand still or jump.
bool SimHost::wait_threads_done(int real_timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
    while (threads_running_.load() > 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void SimHost::set_path_present(const std::string &path, bool present) {
    std::lock_guard<std::mutex> g(path_lock_);
    paths_[path] = present;
}

// A path set through set_path_present() is answered from the table whatever mode asks for; others
// go to LinuxHost after path_lock_ is released.
int SimHost::file_access(const char *path, int mode) {
    {
        std::lock_guard<std::mutex> g(path_lock_);
        // A transparent lookup: no key is made, so nothing is allocated.
        auto it = paths_.find(std::string_view(path ? path : ""));
        if (it != paths_.end()) {
            if (it->second) return 0;
            errno = ENOENT;
            return -1;
        }
    }
    return LinuxHost::file_access(path, mode);
}

void *SimHost::re_compile(const char *pattern) {
    if (re_fail_.load() > 0) {
        --re_fail_;
        errno = ENOMEM;
        return nullptr;
    }
    return LinuxHost::re_compile(pattern);
}

nl_catd SimHost::cat_open(const char *name, int flag) {
    ++cat_opens_;
    if (cat_fail_.load() > 0 || !cat_real_.load()) {
        // Used up even when real catalogs are off, in which case the open fails either way.
        if (cat_fail_.load() > 0) --cat_fail_;
        errno = ENOENT;
        return reinterpret_cast<nl_catd>(-1);
    }
    return LinuxHost::cat_open(name, flag);
}

int SimHost::log_open(const char *path) {
    return or_enomem([&] { return console.open(path); }, -1);
}
int SimHost::log_register_console(int fd) {
    return or_enomem([&] { return console.register_console(fd); }, -1);
}
int SimHost::log_poll(int fd, int timeout_ms, short *revents) {
    return or_enomem([&] { return console.poll(fd, timeout_ms, revents); }, -1);
}
int SimHost::log_getmsg(int fd, char *ctl, int ctl_max, char *data, int data_max, int *flags) {
    return or_enomem([&] { return console.getmsg(fd, ctl, ctl_max, data, data_max, flags); }, -1);
}
int SimHost::log_close(int fd) {
    return or_enomem([&] { return console.close(fd); }, -1);
}
int64_t SimHost::log_next_seq(int fd) { return console.next_seq_of(fd); }

int64_t SimHost::time_now() { return clock.now_s(); }
void SimHost::sleep_ms(int64_t ms) { clock.sleep(ms); }

void SimHost::ctime_text(int64_t t, char out[26]) {
    // UTC, so that tests do not depend on the machine's time zone.
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    char buf[64];
    // %e pads the day with a space, which keeps the width fixed: 1700000000 gives "Tue Nov 14
    // 22:13:20 2023" and a newline, 25 characters.
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y\n", &tm);
    size_t n = strnlen(buf, 25);  // the 26-byte slot: 24 characters, newline, NUL
    std::memcpy(out, buf, n);
    out[n] = '\0';
}

long SimHost::sys_info(int cmd, char *buf, long count) {
    return or_enomem([&] { return kernel.sys_info(cmd, buf, count); }, -1L);
}

void *SimHost::kvm_open(const char *errprefix) {
    return or_enomem([&] { return kernel.kvm_open(errprefix); }, static_cast<void *>(nullptr));
}
int SimHost::kvm_nlist(void *kd, NlistEntry *nl) {
    return or_enomem([&] { return kernel.kvm_nlist(kd, nl); }, -1);
}
long SimHost::kvm_kread(void *kd, uint64_t addr, void *buf, size_t n) {
    return or_enomem([&] { return kernel.kvm_kread(kd, addr, buf, n); }, -1L);
}

KstatCtl *SimHost::kstat_open() {
    return or_enomem([&] { return kernel.kstat_open(); }, static_cast<KstatCtl *>(nullptr));
}
Kstat *SimHost::kstat_lookup(KstatCtl *kc, const char *module, int inst, const char *name) {
    return or_enomem([&] { return kernel.kstat_lookup(kc, module, inst, name); }, static_cast<Kstat *>(nullptr));
}
int SimHost::kstat_read(KstatCtl *kc, Kstat *ks, void *buf) {
    return or_enomem([&] { return kernel.kstat_read(kc, ks, buf); }, -1);
}
int SimHost::kstat_close(KstatCtl *kc) {
    return or_enomem([&] { return kernel.kstat_close(kc); }, -1);
}

void *SimHost::dl_open(const char *path, int mode) {
    return or_enomem([&] { return fm.dl_open(path, mode); }, static_cast<void *>(nullptr));
}
void *SimHost::dl_sym(void *handle, const char *name) {
    return or_enomem([&] { return fm.dl_sym(handle, name); }, static_cast<void *>(nullptr));
}
int SimHost::dl_close(void *handle) {
    return or_enomem([&] { return fm.dl_close(handle); }, -1);
}

// ------------------------------------------------------------------ scope

SimHostScope::SimHostScope() : host_(new SimHost) { set_host(host_); }

// Leaves manual mode first, so that threads blocked in clock.sleep() wake and can finish within
// the two seconds of real time allowed. If one is still running after that, the host also stays
// installed.
SimHostScope::~SimHostScope() {
    // Monitor threads may still be finishing; the host stays alive for the
    // rest of the process rather than being freed under them.
    host_->clock.set_manual(false);
    host_->wait_threads_done(2000);
    if (host_->threads_running() == 0) {
        // Uninstalled before it is deleted, so that the installed pointer does not refer to freed
        // memory.
        set_host(nullptr);
        delete host_;
    }
}

}  // namespace vhost
