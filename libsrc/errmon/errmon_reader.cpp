// The console-log reader shared by the generic and the ECC console threads,
// and the generic console-log thread.
#include <cerrno>
#include <cstring>

#include "errmon_int.h"
#include "host.h"
#include "kromsg.h"

using vhost::host;

const char *devLog = "/dev/log";

namespace {

constexpr int kOpenAttempts = 91;
constexpr int64_t kRetryMs = 4000;
constexpr int64_t kEagainMs = 500;
constexpr int kPollMs = 100;
constexpr int kCtlSize = 24;
constexpr int kDataLimit = 1024;
// Messages read at one wake-up before the stop request is looked at again,
// and the buffer that holds them for one scan.
constexpr int kBurstMessages = 256;
constexpr size_t kBurstBytes = 64 * (kDataLimit + 1);

constexpr const char *kRetryOpen = "Retrying to open log driver...";
constexpr const char *kOpenFailed = "Open log driver failed.";
constexpr const char *kShuttingDown = "Shutting down Error Monitor";

bool stopped(const uopts_t *uo) { return uo->uo_stop.load() != 0; }

void syscall_failed(int level, const char *dflt, const char *call, int err) {
    char etext[256];
    kromsg::emit(KRO_EM_MSG_SYSCALL, level, dflt, call, kromsg::error_text(err, etext, sizeof etext));
    kromsg::emit_plain(KRO_EM_MSG_SHUTTING_DOWN, KRO_MSG_WARNING, kShuttingDown);
}

void reset_event(em_event_t &ev, int ev_type) {
    ev.ev_type = ev_type;
    ev.ev_cfname = nullptr;
    ev.ev_msg = nullptr;
    ev.ev_key = nullptr;
    ev.ev_ecc_info = nullptr;
}

// Reader step 1: -1 when the thread is to end.
int open_driver(uopts_t *uo) {
    for (int k = 1;; ++k) {
        int fd = host().log_open(devLog);
        if (fd >= 0) return fd;
        if (k == 1 || k % 30 == 0)
            kromsg::emit_plain(KRO_EM_MSG_RETRY_OPEN, KRO_MSG_WARNING, kRetryOpen);
        if (k >= kOpenAttempts) {
            kromsg::emit_plain(KRO_EM_MSG_OPEN_LOG, KRO_MSG_ERROR, kOpenFailed);
            return -1;
        }
        if (stopped(uo)) return -1;
        host().sleep_ms(kRetryMs);
    }
}

// Reader step 2: false when the thread is to end (descriptor closed).
bool register_console(uopts_t *uo, int fd) {
    while (host().log_register_console(fd) != 0) {
        int err = errno;
        if (stopped(uo)) {
            host().log_close(fd);
            return false;
        }
        if (err == EBUSY) {
            host().sleep_ms(kRetryMs);
            continue;
        }
        syscall_failed(KRO_MSG_ERROR, "System call %s failed. Info: %s\n",
                       "ioctl(logFd, I_CONSLOG, NULL)", err);
        host().log_close(fd);
        return false;
    }
    return true;
}

}  // namespace

int run_console_reader(uopts_t *uo, int ev_type, MessageHandler on_message, TextHandler on_text) {
    int fd = open_driver(uo);
    if (fd < 0) return 0;
    if (!register_console(uo, fd)) return 0;

    // Step 3: the data buffer, zero-filled, one byte more than its limit so
    // that a text of 1024 bytes is still terminated; with a text handler,
    // the buffer of one burst too: its messages one per line.
    auto *data = static_cast<char *>(host().mem_calloc(kDataLimit + 1, 1));
    char *burst = nullptr;
    if (data != nullptr && on_text != nullptr) {
        burst = static_cast<char *>(host().mem_alloc(kBurstBytes + 1));
        if (burst == nullptr) {
            host().mem_free(data);
            data = nullptr;
        }
    }
    if (data == nullptr) {
        report_malloc_fail();
        kromsg::emit_plain(KRO_EM_MSG_SHUTTING_DOWN, KRO_MSG_WARNING, kShuttingDown);
        host().log_close(fd);
        return 0;
    }
    char ctl[kCtlSize];
    int flags = 0;
    em_event_t ev{};
    reset_event(ev, ev_type);
    ev.ev_stop = 0;
    size_t used = 0;  // bytes of the burst buffer
    auto flush = [&]() {
        if (used > 0) on_text(uo, burst, used, &ev);
        used = 0;
    };

    for (;;) {
        // Step 4: wait.
        if (stopped(uo)) break;
        short revents = 0;
        int rc = host().log_poll(fd, kPollMs, &revents);
        bool failed = false;
        if (rc < 0) {
            int err = errno;
            if (err == EAGAIN) {
                host().sleep_ms(kEagainMs);
            } else {
                syscall_failed(KRO_MSG_WARNING, "Internal Error: System call %s failed. Info: %s\n",
                               "poll(/dev/log)", err);
                break;
            }
        } else if (rc > 0 && (revents & vhost::LOG_POLLIN) != 0) {
            // Steps 5 and 6 for every message available now (bounded, so
            // that a stop request is still seen in a storm).
            for (int n = 1;; ++n) {
                flags = 0;
                if (host().log_getmsg(fd, ctl, kCtlSize, data, kDataLimit, &flags) < 0) {
                    int err = errno;
                    if (burst != nullptr) flush();  // what was read is matched
                    syscall_failed(KRO_MSG_WARNING, "System call %s failed. Info: %s\n",
                                   "getmsg(logFd)", err);
                    failed = true;
                    break;
                }
                if (burst == nullptr) {
                    on_message(uo, data, &ev);
                    reset_event(ev, ev_type);
                } else {
                    size_t len = std::strlen(data);
                    if (std::memchr(data, '\n', len) != nullptr) {
                        // A newline inside: a message of its own.
                        flush();
                        if (ev.ev_stop == 0) on_message(uo, data, &ev);
                        reset_event(ev, ev_type);
                    } else {
                        std::memcpy(burst + used, data, len);
                        burst[used + len] = '\n';
                        used += len + 1;
                        if (used + kDataLimit + 1 > kBurstBytes) flush();
                    }
                }
                if (ev.ev_stop != 0 || n >= kBurstMessages) break;
                short more = 0;
                if (host().log_poll(fd, 0, &more) <= 0 || (more & vhost::LOG_POLLIN) == 0) break;
            }
            if (burst != nullptr && ev.ev_stop == 0) flush();
            used = 0;
        }
        if (failed) break;
        // Step 7: reset after every pass.
        reset_event(ev, ev_type);
        flags = 0;
        if (ev.ev_stop != 0) {
            uo->uo_stop.store(1);
            break;
        }
    }
    host().log_close(fd);
    host().mem_free(data);
    host().mem_free(burst);
    return 0;
}

int thd_gen_em(uopts_t *uo) {
    return run_console_reader(
        uo, KRO_EM_GEN, [](uopts_t *m, char *msg, em_event_t *ev) { em_match_message(m, msg, ev); },
        [](uopts_t *m, char *text, size_t len, em_event_t *ev) { em_match_text(m, text, len, true, ev); });
}
