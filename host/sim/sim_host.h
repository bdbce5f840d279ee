// sim_host.h - the simulated host that the tests drive.
//
// Files, catalogs and regular expressions pass through to the real ones
// (tests use temporary files); everything else is simulated:
//  - a clock the test controls (auto: a sleep advances the clock at once;
//    manual: a sleep blocks until the test advances the clock past it),
//  - memory with counting, leak accounting and a failing Nth allocation,
//  - thread creation that can be made to fail,
//  - the console-log driver (SimConsole), the kernel's memory and
//    statistics with machine class and release (SimKernel), and the fault
//    manager's files and log library (SimFm).
#ifndef VIRADODE_SIM_HOST_H
#define VIRADODE_SIM_HOST_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "linux_host.h"
#include "sim_console.h"
#include "sim_fm.h"
#include "sim_kernel.h"

namespace vhost {

class SimClock {
public:
    // Virtual wall clock in milliseconds; starts at start_s seconds.
    explicit SimClock(int64_t start_s = 1700000000);
    int64_t now_ms();
    int64_t now_s() { return now_ms() / 1000; }

    // Auto mode (default): sleep(ms) advances the clock by ms and returns.
    // Manual mode: sleep(ms) waits until advance() moved the clock past it.
    void set_manual(bool manual);
    bool manual() const { return manual_.load(); }
    void advance(int64_t ms);
    void set_ms(int64_t ms);

    // Sleep / wait for a deadline.  wait_until returns early (true) when
    // pred() holds; pred is tested under the clock's lock after notify().
    void sleep(int64_t ms);
    template <class Pred> bool wait_until(int64_t deadline_ms, Pred pred);
    void notify();  // something a waiter may be waiting for happened

    // Number of threads blocked in sleep or wait_until (manual mode), and a
    // real-time wait until at least n are blocked.
    int sleepers();
    bool wait_sleepers(int n, int real_timeout_ms = 5000);

    // Total milliseconds slept by all threads (for assertions on waits).
    int64_t slept_ms() const { return slept_.load(); }

    std::mutex &lock() { return lock_; }
    // now_ms() for a caller that holds lock().
    int64_t now_ms_locked() const { return now_; }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    int64_t now_;
    std::atomic<bool> manual_{false};
    int sleepers_ = 0;
    std::atomic<int64_t> slept_{0};
};

class SimHost : public LinuxHost {
public:
    SimHost();
    ~SimHost() override;

    SimClock clock;
    SimConsole console;
    SimKernel kernel;
    SimFm fm;

    // ---- memory
    // Make the nth allocation from now fail (1: the next one); 0: none.
    void fail_alloc_at(long n);
    // Make every allocation from the nth on fail.
    void fail_alloc_from(long n);
    long alloc_count() const { return allocs_.load(); }
    long live_allocs();  // allocations not yet released
    size_t live_bytes();

    // ---- threads
    // Make the nth thread creation from now fail with EAGAIN; 0: none.
    void fail_thread_at(int n);
    int threads_created() const { return threads_created_.load(); }
    int threads_running() const { return threads_running_.load(); }
    // Real-time wait until no thread created through this host runs.
    bool wait_threads_done(int real_timeout_ms = 10000);

    // ---- files: paths that file_access reports present or absent
    // regardless of the real file system.
    void set_path_present(const std::string &path, bool present);

    // ---- regular expressions: make the next compilations fail as if
    // memory ran out (the keys themselves valid).
    void fail_re_compile(int times) { re_fail_.store(times); }
    void *re_compile(const char *pattern) override;

    // ---- catalogs.  By default no catalog is installed on the simulated
    // host, so every text is its default whatever the machine has; with
    // real catalogs on, catopen searches as usual (NLSPATH first).
    void use_real_catalogs(bool on) { cat_real_.store(on); }
    // Make the next opens fail; count the opens.
    void fail_cat_open(int times) { cat_fail_.store(times); }
    int cat_opens() const { return cat_opens_.load(); }
    nl_catd cat_open(const char *name, int flag) override;

    void *mem_alloc(size_t size) override;
    void *mem_calloc(size_t n, size_t size) override;
    void *mem_realloc(void *p, size_t size) override;
    void mem_free(void *p) override;

    int file_access(const char *path, int mode) override;

    int log_open(const char *path) override;
    int log_register_console(int fd) override;
    int log_poll(int fd, int timeout_ms, short *revents) override;
    int log_getmsg(int fd, char *ctl, int ctl_max, char *data, int data_max,
                   int *flags) override;
    int log_close(int fd) override;
    int64_t log_next_seq(int fd) override;

    int thread_create(void *(*fn)(void *), void *arg) override;

    int64_t time_now() override;
    void sleep_ms(int64_t ms) override;
    void ctime_text(int64_t t, char out[26]) override;

    long sys_info(int cmd, char *buf, long count) override;

    void *kvm_open(const char *errprefix) override;
    int kvm_nlist(void *kd, NlistEntry *nl) override;
    long kvm_kread(void *kd, uint64_t addr, void *buf, size_t n) override;

    KstatCtl *kstat_open() override;
    Kstat *kstat_lookup(KstatCtl *kc, const char *module, int inst,
                        const char *name) override;
    int kstat_read(KstatCtl *kc, Kstat *ks, void *buf) override;
    int kstat_close(KstatCtl *kc) override;

    const char *dl_path(const char *path) override { return fm.dl_path(path); }
    void *dl_open(const char *path, int mode) override;
    // The error log is the test's (SimFm's trampoline), never rasdaemon's
    // database of the machine the tests run on.
    const char *fm_errlog(const char *path) override { return path; }
    const char *fm_off_reason() override { return nullptr; }
    void *dl_sym(void *handle, const char *name) override;
    int dl_close(void *handle) override;

private:
    bool should_fail_alloc();
    void *note_alloc(void *p, size_t size);

    std::atomic<long> allocs_{0};
    std::atomic<long> fail_at_{0};    // absolute allocation number, 0: none
    std::atomic<long> fail_from_{0};  // absolute allocation number, 0: none
    std::mutex mem_lock_;
    std::map<void *, size_t> live_;

    std::atomic<int> thread_calls_{0};
    std::atomic<int> thread_fail_at_{0};
    std::atomic<int> threads_created_{0};
    std::atomic<int> threads_running_{0};

    std::atomic<int> re_fail_{0};
    std::atomic<bool> cat_real_{false};
    std::atomic<int> cat_fail_{0};
    std::atomic<int> cat_opens_{0};
    std::mutex path_lock_;
    std::map<std::string, bool, std::less<>> paths_;
};

// Installs a SimHost for the scope of a test and puts the default back.
class SimHostScope {
public:
    SimHostScope();
    ~SimHostScope();
    SimHost &operator*() { return *host_; }
    SimHost *operator->() { return host_; }

private:
    SimHost *host_;
};

template <class Pred>
bool SimClock::wait_until(int64_t deadline_ms, Pred pred) {
    std::unique_lock<std::mutex> g(lock_);
    if (pred()) return true;
    if (!manual_.load()) {
        // Auto mode: give other threads a real moment to deliver, then
        // let the time pass.
        cv_.wait_for(g, std::chrono::microseconds(200), [&] { return pred(); });
        if (pred()) return true;
        if (now_ < deadline_ms) {
            slept_ += deadline_ms - now_;
            now_ = deadline_ms;
        }
        return false;
    }
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(g, [&] { return pred() || now_ >= deadline_ms; });
    --sleepers_;
    return pred();
}

}  // namespace vhost

#endif
