// The console-log driver on Linux: /dev/kmsg.
#include "console_kmsg.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "host.h"
#include "linux_host.h"

namespace vhost {

namespace {

constexpr const char *kFacilities[24] = {
    "kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",    "news",
    "uucp",   "cron",   "authpriv", "ftp",  nullptr,  nullptr,  nullptr,  nullptr,
    "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
constexpr const char *kLevels[8] = {"emerg",  "alert", "crit", "err",
                                    "warning", "notice", "info", "debug"};

// The kernel's records are at most a few KiB; the buffer grows (the kernel
// answers EINVAL without consuming the record) up to this size.
constexpr size_t kInitialBuf = 16 * 1024;
constexpr size_t kMaxBuf = 1024 * 1024;
// Records read at most to find where the log ends (more than any ring holds).
constexpr int kMaxProbeReads = 1 << 20;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Append text to out with the kernel's "\xNN" escapes decoded; the runs
// between escapes are copied whole.
void append_decoded(std::string &out, std::string_view text) {
    out.reserve(out.size() + text.size());
    size_t i = 0;
    while (i < text.size()) {
        const void *bs = std::memchr(text.data() + i, '\\', text.size() - i);
        size_t j = bs != nullptr ? static_cast<size_t>(static_cast<const char *>(bs) - text.data()) : text.size();
        out.append(text.data() + i, j - i);
        if (j >= text.size()) break;
        if (j + 3 < text.size() && text[j + 1] == 'x') {
            int hi = hex_value(text[j + 2]);
            int lo = hex_value(text[j + 3]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i = j + 4;
                continue;
            }
        }
        out.push_back('\\');
        i = j + 1;
    }
}

// prio of a record header: the decimal digits before the first ','.
bool parse_prio(std::string_view header, unsigned long &prio) {
    size_t comma = header.find(',');
    std::string_view digits = header.substr(0, comma);
    if (digits.empty() || digits.size() > 9) return false;
    prio = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        prio = prio * 10 + static_cast<unsigned long>(c - '0');
    }
    return true;
}

// Decimal digits of a header field, at most 20 of them.
bool parse_field(std::string_view digits, uint64_t &v) {
    if (digits.empty() || digits.size() > 19) return false;
    v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

std::atomic<KmsgReadFn> g_read{nullptr};

ssize_t read_record(int fd, void *buf, size_t len) {
    KmsgReadFn fn = g_read.load(std::memory_order_acquire);
    return fn != nullptr ? fn(fd, buf, len) : ::read(fd, buf, len);
}

// The number the next record of the kernel log at path will get: read
// from its oldest record to its end on a descriptor of its own (a device
// only; bounded, in case a storm outruns the reading); -1 when not known.
int64_t last_seq_of(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int64_t next = -1;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
        std::vector<char> buf(kInitialBuf);
        int64_t last = -1;
        for (int i = 0; i < kMaxProbeReads; ++i) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n > 0) {
                KmsgRecordInfo info = parse_kmsg_header(std::string_view(buf.data(), static_cast<size_t>(n)));
                if (info.valid) last = static_cast<int64_t>(info.seq);
            } else if (n < 0 && (errno == EINTR || errno == EPIPE)) {
                // read on
            } else if (n < 0 && errno == EINVAL && buf.size() < kMaxBuf) {
                buf.resize(kMaxBuf);
            } else {
                if (n == 0 || errno == EAGAIN) next = last >= 0 ? last + 1 : -1;  // the end
                break;
            }
        }
    }
    ::close(fd);
    return next;
}

}  // namespace

KmsgRecordInfo parse_kmsg_header(std::string_view raw) {
    KmsgRecordInfo info;
    size_t semi = raw.find(';');
    size_t nl = raw.find('\n');
    if (semi == std::string_view::npos || (nl != std::string_view::npos && nl < semi)) return info;
    std::string_view h = raw.substr(0, semi);
    uint64_t f[3];
    for (int i = 0; i < 3; ++i) {
        size_t comma = h.find(',');
        if (!parse_field(h.substr(0, comma), f[i])) return info;
        h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    }
    if (f[0] > 0xffffffffu) return info;
    info.valid = true;
    info.prio = static_cast<unsigned>(f[0]);
    info.seq = f[1];
    info.usec = f[2];
    return info;
}

const char *kmsg_facility_name(unsigned prio) {
    unsigned f = prio >> 3;
    return f < 24 ? kFacilities[f] : nullptr;
}

const char *kmsg_level_name(unsigned prio) { return kLevels[prio & 7]; }

void kmsg_set_read(KmsgReadFn fn) { g_read.store(fn, std::memory_order_release); }

std::string render_kmsg_record(std::string_view raw) {
    std::string out;
    render_kmsg_record_into(out, raw);
    return out;
}

void render_kmsg_record_into(std::string &out, std::string_view raw) {
    out.clear();
    size_t semi = raw.find(';');
    unsigned long prio = 0;
    size_t nl_before = raw.find('\n');
    if (semi == std::string_view::npos || (nl_before != std::string_view::npos && nl_before < semi) ||
        !parse_prio(raw.substr(0, semi), prio)) {
        append_decoded(out, raw.substr(0, nl_before));
        return;
    }
    const char *facility = prio <= 0xffffffffu ? kmsg_facility_name(static_cast<unsigned>(prio)) : nullptr;
    if (facility != nullptr) out += facility;
    else out += std::to_string(prio >> 3);
    out.push_back('.');
    out += kmsg_level_name(static_cast<unsigned>(prio & 7));
    out += ": ";
    std::string_view text = raw.substr(semi + 1);
    append_decoded(out, text.substr(0, text.find('\n')));
}

size_t kmsg_copy_piece(std::string_view rest, char *data, int data_max) {
    if (data == nullptr || data_max < 1) return 0;
    size_t n = std::min(rest.size(), static_cast<size_t>(data_max));
    if (n > 0) std::memcpy(data, rest.data(), n);
    if (n < static_cast<size_t>(data_max)) data[n] = '\0';
    return n;
}

KmsgConsole::Reader *KmsgConsole::find(int fd) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = readers_.find(fd);
    return it == readers_.end() ? nullptr : &it->second;
}

int KmsgConsole::open(const char *path) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::string p = std::strcmp(path, "/dev/log") == 0 ? host_.host_path("/dev/kmsg")
                                                       : host_.host_path(path);
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> g(lock_);
    readers_[fd] = Reader{};
    readers_[fd].path = p;
    return fd;
}

int KmsgConsole::register_console(int fd) {
    Reader *r = find(fd);
    if (r == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Only messages logged from now on.
    if (::lseek(fd, 0, SEEK_END) < 0) return -1;
    r->pending.clear();
    r->offset = 0;
    r->lost = false;
    r->next_seq = last_seq_of(r->path);
    return 0;
}

int64_t KmsgConsole::next_seq(int fd) {
    Reader *r = find(fd);
    return r != nullptr ? r->next_seq : -1;
}

int KmsgConsole::poll(int fd, int timeout_ms, short *revents) {
    Reader *r = find(fd);
    if (r == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (r->offset < r->pending.size()) {
        if (revents != nullptr) *revents = LOG_POLLIN;
        return 1;
    }
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0) {
        // A signal cut the wait short: as good as a time-out, the caller
        // polls again.
        if (errno == EINTR) return 0;
        return -1;
    }
    if (rc == 0) return 0;
    if ((p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    // An error or hang-up without data is reported as readable too, so that
    // the read that follows tells what happened instead of the caller
    // spinning on a descriptor that never becomes readable.
    if (revents != nullptr)
        *revents = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? LOG_POLLIN : 0;
    return 1;
}

int KmsgConsole::getmsg(int fd, char *ctl, int ctl_max, char *data, int data_max, int *flags) {
    Reader *r = find(fd);
    if (r == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (ctl != nullptr && ctl_max > 0) std::memset(ctl, 0, static_cast<size_t>(ctl_max));
    if (flags != nullptr) *flags = 0;
    if (data == nullptr || data_max < 1) {
        errno = EINVAL;
        return -1;
    }
    if (r->offset >= r->pending.size()) {
        r->pending.clear();
        r->offset = 0;
        r->record = KmsgRecordInfo{};
        if (r->buf.empty()) r->buf.resize(kInitialBuf);
        for (;;) {
            ssize_t n = read_record(fd, r->buf.data(), r->buf.size());
            if (n > 0) {
                std::string_view raw(r->buf.data(), static_cast<size_t>(n));
                render_kmsg_record_into(r->pending, raw);  // keeps the string's room
                r->record = parse_kmsg_header(raw);
                break;
            }
            if (n == 0) {  // nothing more to read
                data[0] = '\0';
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno == EPIPE) {  // records overwritten: go on with the oldest left
                r->lost = true;
                continue;
            }
            if (errno == EAGAIN) {
                data[0] = '\0';
                return 0;
            }
            if (errno == EINVAL && r->buf.size() < kMaxBuf) {
                // The record does not fit; it is still there for a larger read.
                r->buf.resize(std::min(r->buf.size() * 4, kMaxBuf));
                continue;
            }
            return -1;
        }
    }
    std::string_view rest(r->pending);
    bool first_piece = r->offset == 0;
    r->offset += kmsg_copy_piece(rest.substr(r->offset), data, data_max);
    LogCtl lc{};
    if (r->record.valid) {
        lc.lc_flags = LOGCTL_RECORD;
        lc.lc_prio = r->record.prio;
        lc.lc_seq = r->record.seq;
        lc.lc_usec = r->record.usec;
    }
    if (first_piece && r->lost) {
        lc.lc_flags |= LOGCTL_LOST;
        r->lost = false;
    }
    if (r->offset >= r->pending.size()) {
        r->pending.clear();
        r->offset = 0;
    } else {
        lc.lc_flags |= LOGCTL_MORE;
    }
    if (ctl != nullptr && ctl_max >= static_cast<int>(sizeof lc)) std::memcpy(ctl, &lc, sizeof lc);
    return 0;
}

int KmsgConsole::close(int fd) {
    {
        std::lock_guard<std::mutex> g(lock_);
        readers_.erase(fd);
    }
    return ::close(fd);
}

}  // namespace vhost
