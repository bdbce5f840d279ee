// The monitor session of watch and run: see monitor_session.h.
#include "monitor_session.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <utility>

#include "commands.h"

namespace errmon {

namespace {

// Events waiting for the main thread at most.
constexpr size_t kQueueCapacity = 4096;

// Both ends are non-blocking: a write from the signal handler or the library's callback returns at
// once when the pipe is full, and a drain loop stops when the pipe is empty instead of hanging.
bool make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    return true;
}

int g_stop_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_stop_from_terminal = 0;

// Restricted to async-signal-safe work: it sets flags and writes one byte. errno is put back
// because the interrupted code may be about to read it after a failed call of its own.
extern "C" void on_stop_signal(int sig, siginfo_t *info, void *) {
    int saved = errno;
    g_stop_signal = sig;
    // The terminal driver sends ^C to the whole foreground process group.
    g_stop_from_terminal = info != nullptr && info->si_code == SI_KERNEL;
    char b = 1;
    ssize_t r = write(g_stop_pipe[1], &b, 1);  // non-blocking: a full pipe is readable anyway
    (void)r;
    errno = saved;
}

// Registration with a flattened option list: codes at even positions,
// values at odd ones.  Unused slots carry KRO_EM_OPT_END, which ends the
// library's walk, so the arguments after it are never read.
constexpr size_t kMaxOptions = 64;

struct Opt {
    int code;
    const char *value;
};

template <size_t I>
auto opt_arg(const Opt *o) {
    if constexpr (I % 2 == 0) return o[I / 2].code;
    else return o[I / 2].value;
}

template <size_t... I>
int register_flat(int type, int interval, const Opt *o, std::index_sequence<I...>) {
    // The interval is passed as an int, unlike the string values of the keys, so it has its own
    // place ahead of them. With 0 the option is left out altogether.
    if (interval > 0)
        return kro_reg_err_monitor(type, queue_callback, KRO_EM_OPT_INTERVAL, interval, opt_arg<I>(o)...,
                                   KRO_EM_OPT_END);
    return kro_reg_err_monitor(type, queue_callback, opt_arg<I>(o)..., KRO_EM_OPT_END);
}

}  // namespace

// ------------------------------------------------------------ queue

EventQueue::EventQueue(size_t capacity) : capacity_(capacity) {
    // Without a pipe the queue still stores and counts events. notify_fd() is then -1, which poll
    // ignores, so nothing wakes a waiting reader.
    if (!make_pipe(pipe_)) pipe_[0] = pipe_[1] = -1;
}

EventQueue::~EventQueue() {
    for (int fd : pipe_)
        if (fd >= 0) close(fd);
}

// When the queue is full the newest events are lost and the oldest kept: with 4090 held of 4096, a
// push of 10 stores 6 and adds 4 to dropped_.
void EventQueue::push(std::vector<Event> &&events) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> g(lock_);
        was_empty = events_.empty();
        for (auto &e : events) {
            if (events_.size() >= capacity_) ++dropped_;
            else events_.push_back(std::move(e));
        }
    }
    // One byte marks the change from empty to filled, and later pushes add none until the queue
    // has been emptied. A reader should therefore call clear_notify before take, since the other
    // order can swallow the byte of a push in between, and should keep taking while size() is not
    // 0.
    if (was_empty && pipe_[1] >= 0) {
        char b = 1;
        ssize_t r = write(pipe_[1], &b, 1);  // non-blocking
        (void)r;
    }
}

std::vector<Event> EventQueue::take(size_t max) {
    std::vector<Event> out;
    std::lock_guard<std::mutex> g(lock_);
    while (!events_.empty() && out.size() < max) {
        out.push_back(std::move(events_.front()));
        events_.pop_front();
    }
    return out;
}

size_t EventQueue::size() {
    std::lock_guard<std::mutex> g(lock_);
    return events_.size();
}

uint64_t EventQueue::dropped() {
    std::lock_guard<std::mutex> g(lock_);
    return dropped_;
}

void EventQueue::clear_notify() {
    char buf[256];
    while (pipe_[0] >= 0 && read(pipe_[0], buf, sizeof buf) > 0) {
    }
}

EventQueue &session_queue() {
    static EventQueue q(kQueueCapacity);
    return q;
}

void queue_callback(em_event_t *ev) { session_queue().push(capture_events(ev)); }

// ---------------------------------------------------------- signals

void install_stop_signals() {
    // The pipe must exist before the handlers are installed, as a signal may arrive right after
    // sigaction. A second call keeps the first pipe.
    if (g_stop_pipe[0] < 0 && !make_pipe(g_stop_pipe)) {
        std::perror("errmon: pipe");
        std::exit(kExitFailure);
    }
    struct sigaction sa = {};
    sa.sa_sigaction = on_stop_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;  // poll(2) still returns at once
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int stop_fd() { return g_stop_pipe[0]; }
int stop_signal() { return g_stop_signal; }
bool stop_from_terminal() { return g_stop_from_terminal != 0; }

// ----------------------------------------------------- registration

int register_monitor(const CheckedMonitor &m) {
    // The entries point into the strings of m.options, so m must stay unchanged until the
    // registration call returns.
    Opt opts[kMaxOptions];
    size_t n = 0;
    int interval = 0;
    for (auto &[code, value] : m.options) {
        // The interval takes no slot among the keys; if several are given, the last one counts.
        if (code == KRO_EM_OPT_INTERVAL) {
            interval = std::atoi(value.c_str());
            continue;
        }
        if (n >= kMaxOptions) return failure("too many keys");
        opts[n++] = Opt{code, value.c_str()};
    }
    for (size_t i = n; i < kMaxOptions; ++i) opts[i] = Opt{KRO_EM_OPT_END, nullptr};

    // No signal mask here: the library's threads are created with every
    // signal blocked, so a stop signal always reaches this thread's handler,
    // during registration too.
    int id = -1;
    // Each of the 64 slots expands to a code and a value, hence 128 indices, whatever the number
    // of keys in use.
    quiet_repeats([&] { id = register_flat(m.type, interval, opts, std::make_index_sequence<2 * kMaxOptions>()); });
    if (id < 0) failure("the monitor could not be registered");
    return id;
}

std::vector<int> register_monitors(const CheckedMonitor &m, bool with_ecc) {
    CheckedMonitor keys, ecc;
    keys.type = KRO_EM_GEN;
    ecc.type = KRO_EM_ECC;
    // The interval goes to the ECC monitor and everything else to the key monitor; m.type is not
    // consulted, since both types are set above.
    for (auto &opt : m.options) (opt.first == KRO_EM_OPT_INTERVAL ? ecc : keys).options.push_back(opt);
    std::vector<int> ids;
    if (m.console) {
        int id = register_monitor(keys);
        if (id < 0) return ids;
        ids.push_back(id);
    }
    if (with_ecc) {
        int id = register_monitor(ecc);
        if (id < 0) {
            // The key monitor is already running here. It is shut down without a time limit so
            // that it has ended before the empty list is returned.
            shutdown_within(ids, -1);
            return {};
        }
        ids.push_back(id);
    }
    return ids;
}

bool shutdown_within(const std::vector<int> &ids, int bound_ms) {
    if (bound_ms < 0) {
        for (int id : ids) kro_em_shutdown(id);
        return true;
    }
    // Owned jointly by this function and the thread, because after a timeout the thread goes on
    // using the mutex and the flag when this call has returned. The ids are copied into the thread
    // for the same reason.
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto st = std::make_shared<State>();
    std::thread t([st, ids] {
        for (int id : ids) kro_em_shutdown(id);
        std::lock_guard<std::mutex> g(st->m);
        st->done = true;
        st->cv.notify_all();
    });
    std::unique_lock<std::mutex> g(st->m);
    // The predicate covers a shutdown that finishes before the wait begins as well as spurious
    // wakeups.
    bool done = st->cv.wait_for(g, std::chrono::milliseconds(bound_ms), [&] { return st->done; });
    g.unlock();
    // After a timeout the detached thread carries on through the remaining ids, so false means
    // unfinished, not cancelled.
    if (done) t.join();
    else t.detach();
    return done;
}

// ------------------------------------------------------ line buffer

void LineBuffer::add(const std::string &line) {
    compact();
    text_ += line;
    text_ += '\n';
    ends_.push_back(text_.size());
}

// done_ advances even when the write stalls or fails, so the next call resumes at the first
// unwritten byte. A line counts as written once its newline is out: with "ab" and "cde" the ends
// are 3 and 7, and done_ = 5 leaves one line.
WriteResult LineBuffer::write(int fd, int timeout_ms, const char *what) {
    WriteResult r = write_some(fd, text_, &done_, timeout_ms, what);
    while (!ends_.empty() && ends_.front() <= done_) ends_.pop_front();
    return r;
}

size_t LineBuffer::unwritten_lines() const { return ends_.size(); }

// Erasing only when at least half the text is written keeps the cost of moving the rest low. With
// 100 bytes and done_ = 60, an end at 80 becomes 20. The subtraction cannot wrap, because write()
// has already removed the ends up to done_.
void LineBuffer::compact() {
    if (done_ == 0 || done_ < text_.size() / 2) return;
    text_.erase(0, done_);
    for (auto &e : ends_) e -= done_;
    done_ = 0;
}

}  // namespace errmon
