// The console-log reader shared by the generic and the ECC console threads,
// and the generic console-log thread.
#include <algorithm>
#include <cerrno>
#include <cstdio>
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
static_assert(sizeof(vhost::LogCtl) == kCtlSize);
constexpr int kDataLimit = static_cast<int>(EM_MESSAGE_MAX);
// Messages read at one wake-up before the stop request is looked at again,
// and the buffer that holds them for one scan.  A record that came in
// pieces is matched on as much of it as the buffer holds.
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

// What the reader knows of the sequence numbers: the last record read and
// the loss not yet reported (one message per loss, once the reader caught
// up).
class LossCounter {
public:
    // next: the number the first record read should have (-1: not known).
    LossCounter(uopts_t *uo, int64_t next) : uo_(uo) {
        if (next >= 0) {
            expect_ = static_cast<uint64_t>(next);
            have_expect_ = true;
        }
    }

    // A record read (its first piece), with the driver's mark of a loss.
    void record(const vhost::LogCtl &c) {
        if ((c.lc_flags & vhost::LOGCTL_RECORD) == 0) return;
        uint64_t seq = c.lc_seq;
        if (have_expect_ && seq > expect_) lost(true, expect_, seq - 1, seq - expect_);
        else if (!have_expect_ && (c.lc_flags & vhost::LOGCTL_LOST) != 0 && seq > 0) lost(false, 0, seq - 1, 1);
        std::lock_guard<std::mutex> g(uo_->uo_log_lock);
        kro_em_log_stats_t &st = uo_->uo_log_stats;
        if (st.ls_read++ == 0) st.ls_first_seq = seq;
        st.ls_last_seq = seq;
        expect_ = seq + 1;
        have_expect_ = true;
    }

    // The reader caught up (or ends): report the loss since the last report.
    void report() {
        if (count_ == 0) return;
        char n[32], a[24], b[24];
        std::snprintf(n, sizeof n, !first_known_ ? "at least %llu" : "%llu", static_cast<unsigned long long>(count_));
        if (!first_known_) std::snprintf(a, sizeof a, "?");
        else std::snprintf(a, sizeof a, "%llu", static_cast<unsigned long long>(first_));
        std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(end_));
        kromsg::emit(KRO_EM_MSG_RECORDS_LOST, KRO_MSG_WARNING,
                     "Kernel log: %s records lost before they could be read (sequence numbers %s to %s)\n", n, a, b);
        count_ = 0;
    }

private:
    // Records [first, last] are gone (unless known: where they began is not).
    void lost(bool known, uint64_t first, uint64_t last, uint64_t n) {
        std::lock_guard<std::mutex> g(uo_->uo_log_lock);
        kro_em_log_stats_t &st = uo_->uo_log_stats;
        st.ls_lost += n;
        if (count_ == 0) {  // a new loss
            ++st.ls_losses;
            first_ = first;
            first_known_ = known;
            st.ls_lost_first = known ? first : 0;
        }
        count_ += n;
        end_ = last;
        st.ls_lost_last = last;
    }

    uopts_t *uo_;
    uint64_t expect_ = 0;  // the number the next record should have
    bool have_expect_ = false;
    uint64_t count_ = 0, first_ = 0, end_ = 0;  // the loss not yet reported
    bool first_known_ = false;
};

kro_em_record_t record_of(const vhost::LogCtl &c) {
    kro_em_record_t r{};
    r.er_seq = c.lc_seq;
    r.er_usec = c.lc_usec;
    r.er_priority = static_cast<int32_t>(c.lc_prio);
    return r;
}

}  // namespace

int run_console_reader(uopts_t *uo, int ev_type, MessageHandler on_message, TextHandler on_text) {
    int fd = open_driver(uo);
    if (fd < 0) return 0;
    if (!register_console(uo, fd)) return 0;

    // Step 3: the data buffer, zero-filled, one byte more than its limit so
    // that a text of the limit is still terminated; with a text handler,
    // the buffer of one burst and the records of its lines too.
    auto *data = static_cast<char *>(host().mem_calloc(kDataLimit + 1, 1));
    char *burst = nullptr;
    LineRecord *recs = nullptr;
    if (data != nullptr && on_text != nullptr) {
        burst = static_cast<char *>(host().mem_alloc(kBurstBytes + 1));
        recs = static_cast<LineRecord *>(host().mem_calloc(kBurstMessages, sizeof(LineRecord)));
        if (burst == nullptr || recs == nullptr) {
            host().mem_free(data);
            host().mem_free(burst);
            host().mem_free(recs);
            data = nullptr;
            burst = nullptr;
            recs = nullptr;
        }
    }
    if (data == nullptr) {
        report_malloc_fail();
        kromsg::emit_plain(KRO_EM_MSG_SHUTTING_DOWN, KRO_MSG_WARNING, kShuttingDown);
        host().log_close(fd);
        return 0;
    }
    vhost::LogCtl ctl{};
    int flags = 0;
    em_event_t ev{};
    reset_event(ev, ev_type);
    ev.ev_stop = 0;
    LossCounter losses(uo, host().log_next_seq(fd));
    size_t used = 0;      // bytes of the burst buffer
    size_t nrecs = 0;     // its lines
    bool in_record = false;  // pieces of a record are still to come
    size_t rec_lo = 0;       // where that record starts in the burst
    kro_em_record_t cur{};   // the record being read
    auto flush_to = [&](size_t end, size_t n) {
        if (end > 0 && ev.ev_stop == 0) on_text(uo, burst, end, recs, n, &ev);
    };
    auto flush = [&]() {
        flush_to(used, nrecs);
        used = 0;
        nrecs = 0;
    };
    // A record complete in the burst at rec_lo: a line of its own, or with
    // a newline inside, a message handed on whole.
    auto end_record = [&]() {
        size_t len = used - rec_lo;
        if (std::memchr(burst + rec_lo, '\n', len) != nullptr) {
            flush_to(rec_lo, nrecs);
            burst[used] = '\0';
            em_set_record(&cur);
            if (ev.ev_stop == 0) on_message(uo, burst + rec_lo, &ev);
            em_set_record(nullptr);
            reset_event(ev, ev_type);
            used = 0;
            nrecs = 0;
            return;
        }
        burst[used++] = '\n';
        recs[nrecs++] = LineRecord{rec_lo, cur};
        if (nrecs == kBurstMessages || used + kDataLimit + 1 > kBurstBytes) flush();
    };
    // Match the lines before the current record and move it to the start.
    auto flush_before_record = [&]() {
        size_t keep = used - rec_lo;
        flush_to(rec_lo, nrecs);
        std::memmove(burst, burst + rec_lo, keep);
        used = keep;
        rec_lo = 0;
        nrecs = 0;
    };
    // Append a piece of the current record to the burst, making room by
    // matching the lines before it; what does not fit of a very long record
    // is left out.
    auto add_piece = [&](const char *p, size_t len) {
        if (used + len + 1 > kBurstBytes && rec_lo > 0) flush_before_record();
        len = std::min(len, kBurstBytes - 1 - used);
        std::memcpy(burst + used, p, len);
        used += len;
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
            // Steps 5 and 6 for every message available now, read until the
            // driver has nothing more (bounded, so that a stop request is
            // still seen in a storm).
            bool caught_up = false;
            for (int n = 1;; ++n) {
                flags = 0;
                if (host().log_getmsg(fd, reinterpret_cast<char *>(&ctl), kCtlSize, data, kDataLimit, &flags) < 0) {
                    int err = errno;
                    if (burst != nullptr) {  // what was read is matched
                        if (in_record) end_record();
                        flush();
                    }
                    syscall_failed(KRO_MSG_WARNING, "System call %s failed. Info: %s\n", "getmsg(logFd)", err);
                    failed = true;
                    break;
                }
                if ((ctl.lc_flags & vhost::LOGCTL_RECORD) == 0 && data[0] == '\0') {
                    caught_up = !in_record;  // nothing more to read now
                    break;
                }
                bool first_piece = !in_record;
                if (first_piece) {
                    losses.record(ctl);
                    cur = (ctl.lc_flags & vhost::LOGCTL_RECORD) != 0 ? record_of(ctl) : kro_em_record_t{};
                }
                const kro_em_record_t *rec = (ctl.lc_flags & vhost::LOGCTL_RECORD) != 0 ? &cur : nullptr;
                // Pieces of the same record follow (a piece without a record stands alone).
                bool more = rec != nullptr && (ctl.lc_flags & vhost::LOGCTL_MORE) != 0;
                if (burst == nullptr) {
                    em_set_record(rec);
                    on_message(uo, data, &ev);
                    em_set_record(nullptr);
                    reset_event(ev, ev_type);
                } else {
                    if (first_piece) rec_lo = used;
                    add_piece(data, std::strlen(data));
                    if (!more) end_record();
                }
                in_record = more;
                if (ev.ev_stop != 0 || n >= kBurstMessages) break;
            }
            if (burst != nullptr && ev.ev_stop == 0) {
                if (!in_record) {
                    flush();
                } else if (rec_lo > 0) {  // the lines before a record still coming
                    flush_before_record();
                }
            }
            if (caught_up) losses.report();
        } else if (rc == 0) {
            losses.report();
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
    losses.report();
    host().log_close(fd);
    host().mem_free(data);
    host().mem_free(burst);
    host().mem_free(recs);
    return 0;
}

int thd_gen_em(uopts_t *uo) {
    return run_console_reader(
        uo, KRO_EM_GEN, [](uopts_t *m, char *msg, em_event_t *ev) { em_match_message(m, msg, ev); },
        [](uopts_t *m, char *text, size_t len, const LineRecord *recs, size_t nrecs, em_event_t *ev) {
            em_match_text(m, text, len, true, ev, recs, nrecs);
        });
}
