// Matching console messages against a monitor's keys, and calling clients.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "errmon_int.h"
#include "errmon_keyindex.h"
#include "host.h"

using vhost::host;

std::mutex callb_mutex;

namespace {
constexpr unsigned kLowerSize = EM_MESSAGE_MAX;  // at most EM_MESSAGE_MAX - 1 bytes take part

// The record of the message being matched on this thread, and while a
// callback runs, its event and that record.
thread_local const kro_em_record_t *t_record = nullptr;
thread_local const em_event_t *t_cb_event = nullptr;
thread_local const kro_em_record_t *t_cb_record = nullptr;
}  // namespace

void em_set_record(const kro_em_record_t *rec) { t_record = rec; }

extern "C" int kro_em_event_record(const em_event_t *ev, kro_em_record_t *rec) {
    if (ev == nullptr || rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (ev != t_cb_event || t_cb_record == nullptr || ev->ev_msg == nullptr) {
        errno = ENOENT;
        return -1;
    }
    *rec = *t_cb_record;
    return 0;
}

// Lower-cases ASCII letters only, as tolower does in the C locale: a message
// is matched by its bytes, whatever the caller's locale (another locale's
// tolower would change bytes above 127, or 'I' in a Turkish one).
void strToLower(const char *src, char *dst, unsigned size) {
    if (src == nullptr || dst == nullptr || size == 0) return;
    unsigned i = 0;
    for (; i + 1 < size && src[i] != '\0'; ++i) {
        char c = src[i];
        dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    dst[i] = '\0';
}

void em_call_back(uopts_t *uo, em_event_t *ev) {
    std::lock_guard<std::mutex> g(callb_mutex);
    if (uo->uo_callback == nullptr) return;
    t_cb_event = ev;
    t_cb_record = t_record;
    uo->uo_callback(ev);
    t_cb_event = nullptr;
    t_cb_record = nullptr;
}

int process_key_match(const char *key, const char *msg, em_event_t *ev, uopts_t *uo) {
    if (key == nullptr || msg == nullptr) return 0;
    char lower[kLowerSize];
    strToLower(msg, lower, sizeof lower);
    if (std::strstr(lower, key) == nullptr) return 0;
    ev->ev_msg = const_cast<char *>(msg);
    ev->ev_key = const_cast<char *>(key);
    em_call_back(uo, ev);
    return 1;
}

int process_regex_key_match(const char *key, const char *msg, em_event_t *ev, uopts_t *uo) {
    if (msg == nullptr || key == nullptr) return 0;
    void *re = host().re_compile(key);
    if (re == nullptr) return 0;
    int hit = host().re_match(re, msg);
    host().re_free(re);
    if (!hit) return 0;
    ev->ev_msg = const_cast<char *>(msg);
    ev->ev_key = const_cast<char *>(key);
    em_call_back(uo, ev);
    return 1;
}

MatchKind em_match_plain(uopts_t *uo, char *msg, em_event_t *ev) {
    for (int i = 0; i < uo->uo_nkeywords; ++i)
        if (process_key_match(uo->uo_keywords[i], msg, ev, uo)) return MatchKind::Keyword;
    for (int i = 0; i < uo->uo_nregex_keys; ++i)
        if (process_regex_key_match(uo->uo_regex_keys[i], msg, ev, uo)) return MatchKind::Regex;
    return em_match_cfiles(uo, msg, ev);
}

MatchKind em_match_message(uopts_t *uo, char *msg, em_event_t *ev) {
    KeyMatch m;
    if (uo->uo_keyindex == nullptr || !em_keyindex_find(uo->uo_keyindex, msg, m))
        return em_match_plain(uo, msg, ev);
    if (m.kind == MatchKind::None) {
        ev->ev_cfname = nullptr;  // as the configuration-file pass leaves it
        return m.kind;
    }
    if (m.kind == MatchKind::ConfKeyword || m.kind == MatchKind::ConfRegex) ev->ev_cfname = m.cfname;
    ev->ev_msg = msg;
    ev->ev_key = m.key;
    em_call_back(uo, ev);
    return m.kind;
}

namespace {

struct TextMatch {
    uopts_t *uo;
    em_event_t *ev;
    const char *base;
    const LineRecord *recs;
    size_t nrecs;
};

// The record of the line at p, if the text came with records.
void set_line_record(const TextMatch &t, const char *p) {
    if (t.recs == nullptr) return;
    size_t lo = static_cast<size_t>(p - t.base);
    const LineRecord *end = t.recs + t.nrecs;
    const LineRecord *r = std::upper_bound(t.recs, end, lo, [](size_t v, const LineRecord &x) { return v < x.lo; });
    em_set_record(r != t.recs ? &(r - 1)->rec : nullptr);
}

// One matched message of a scan: the callback, then the event as the next
// message needs it.
bool call_back_line(void *arg, char *line, size_t lo, const KeyMatch &m) {
    auto *t = static_cast<TextMatch *>(arg);
    em_event_t *ev = t->ev;
    set_line_record(*t, t->base + lo);
    ev->ev_msg = line;
    ev->ev_key = m.key;
    ev->ev_cfname = m.kind == MatchKind::ConfKeyword || m.kind == MatchKind::ConfRegex ? m.cfname : nullptr;
    em_call_back(t->uo, ev);
    ev->ev_msg = nullptr;
    ev->ev_key = nullptr;
    ev->ev_cfname = nullptr;
    return ev->ev_stop == 0;
}

// Match msg[0, n) (at most one piece) as one message, up to a NUL in it;
// whether it matched.
bool match_one(uopts_t *uo, const char *msg, size_t n, em_event_t *ev) {
    char copy[EM_MESSAGE_MAX + 1];
    std::memcpy(copy, msg, n);
    copy[n] = '\0';
    MatchKind k = em_match_message(uo, copy, ev);
    ev->ev_msg = nullptr;
    ev->ev_key = nullptr;
    ev->ev_cfname = nullptr;
    return k != MatchKind::None;
}

// A line of a scan that is not one message (longer than a piece, or
// holding a NUL): its overlapping pieces in order, up to the first that
// matches.
bool match_own_line(void *arg, const char *line, size_t n) {
    auto *t = static_cast<TextMatch *>(arg);
    set_line_record(*t, line);
    for (size_t off = 0;; off += EM_PIECE_STEP) {
        size_t k = std::min(EM_MESSAGE_MAX, n - off);
        if (match_one(t->uo, line + off, k, t->ev) || off + k >= n || t->ev->ev_stop != 0) break;
    }
    return t->ev->ev_stop == 0;
}

}  // namespace

size_t em_match_text(uopts_t *uo, const char *buf, size_t len, bool at_end, em_event_t *ev, const LineRecord *recs,
                     size_t nrecs) {
    TextMatch t{uo, ev, buf, recs, nrecs};
    // The complete lines in one scan.
    const void *last = len > 0 ? memrchr(buf, '\n', len) : nullptr;
    size_t p = last != nullptr ? static_cast<size_t>(static_cast<const char *>(last) - buf) + 1 : 0;
    if (p > 0) {
        size_t done = 0;
        if (uo->uo_keyindex == nullptr ||
            !em_keyindex_scan_lines(uo->uo_keyindex, buf, p, call_back_line, match_own_line, &t, &done)) {
            // No scan: message by message.
            for (done = 0; done < p && ev->ev_stop == 0;) {
                auto *nl = static_cast<const char *>(std::memchr(buf + done, '\n', p - done));
                size_t end = static_cast<size_t>(nl - buf);
                match_own_line(&t, buf + done, end - done);
                done = end + 1;
            }
        }
        em_set_record(nullptr);
        if (ev->ev_stop != 0 || done < p) return done;
    }
    if (at_end) {
        if (p < len && ev->ev_stop == 0) {
            match_own_line(&t, buf + p, len - p);
            p = len;
        }
    } else if (len - p > EM_LONG_LINE) {
        // A very long line still going on: the pieces that are whole.
        set_line_record(t, buf + p);
        while (len - p >= EM_MESSAGE_MAX && ev->ev_stop == 0) {
            match_one(uo, buf + p, EM_MESSAGE_MAX, ev);
            p += EM_PIECE_STEP;
        }
    }
    em_set_record(nullptr);
    return p;
}
