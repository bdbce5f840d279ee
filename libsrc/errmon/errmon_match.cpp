// Matching console messages against a monitor's keys, and calling clients.
#include <cstring>

#include "errmon_int.h"
#include "errmon_keyindex.h"
#include "host.h"

using vhost::host;

std::mutex callb_mutex;

namespace {
constexpr unsigned kLowerSize = 1024;  // at most 1023 bytes take part
}

// Bytes, whatever the locale: only ASCII letters change.
void strToLower(const char *src, char *dst, unsigned size) {
    if (src == nullptr || dst == nullptr || size == 0) return;
    unsigned i = 0;
    for (; i + 1 < size && src[i] != '\0'; ++i) {
        char c = src[i];
        dst[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    dst[i] = '\0';
}

void em_call_back(uopts_t *uo, em_event_t *ev) {
    std::lock_guard<std::mutex> g(callb_mutex);
    if (uo->uo_callback != nullptr) uo->uo_callback(ev);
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

constexpr size_t kPiece = 1024;  // the console driver's data limit

struct TextMatch {
    uopts_t *uo;
    em_event_t *ev;
};

// One matched message of a scan: the callback, then the event as the next
// message needs it.
bool call_back_line(void *arg, char *line, const KeyMatch &m) {
    auto *t = static_cast<TextMatch *>(arg);
    em_event_t *ev = t->ev;
    ev->ev_msg = line;
    ev->ev_key = m.key;
    ev->ev_cfname = m.kind == MatchKind::ConfKeyword || m.kind == MatchKind::ConfRegex ? m.cfname : nullptr;
    em_call_back(t->uo, ev);
    ev->ev_msg = nullptr;
    ev->ev_key = nullptr;
    ev->ev_cfname = nullptr;
    return ev->ev_stop == 0;
}

// Match buf[0, n) as one message (up to a NUL in it), in place.
void match_one(uopts_t *uo, char *msg, size_t n, em_event_t *ev) {
    char saved = msg[n];
    msg[n] = '\0';
    em_match_message(uo, msg, ev);
    msg[n] = saved;
    ev->ev_msg = nullptr;
    ev->ev_key = nullptr;
    ev->ev_cfname = nullptr;
}

}  // namespace

size_t em_match_text(uopts_t *uo, char *buf, size_t len, bool at_end, em_event_t *ev) {
    TextMatch t{uo, ev};
    const char *nul = static_cast<const char *>(std::memchr(buf, '\0', len));
    size_t first_nul = nul != nullptr ? static_cast<size_t>(nul - buf) : len;
    size_t p = 0;
    // Messages [run, p) that the engine takes in one scan: lines of at most
    // one piece, without a NUL.
    size_t run = 0;
    auto flush = [&]() {
        if (p == run) return true;
        size_t done = 0;
        if (uo->uo_keyindex != nullptr &&
            em_keyindex_scan_lines(uo->uo_keyindex, buf + run, p - run, call_back_line, &t, &done)) {
            run += done;
            return run == p;
        }
        // The scan could not run: message by message.
        while (run < p && ev->ev_stop == 0) {
            char *nl = static_cast<char *>(std::memchr(buf + run, '\n', p - run));
            size_t end = nl != nullptr ? static_cast<size_t>(nl - buf) : p;
            match_one(uo, buf + run, end - run, ev);
            run = end + 1;
        }
        run = std::min(run, p);
        return ev->ev_stop == 0;
    };
    for (;;) {
        // Extend the run by whole windows of one piece and a byte: every
        // line that ends in such a window is short enough.
        size_t lim = std::min(len, first_nul);
        while (p < lim) {
            size_t w = std::min(lim - p, kPiece + 1);
            const void *last = memrchr(buf + p, '\n', w);
            if (last == nullptr) break;
            p = static_cast<size_t>(static_cast<const char *>(last) - buf) + 1;
        }
        if (!flush()) return run;
        size_t avail = len - p;
        auto *nl = static_cast<char *>(std::memchr(buf + p, '\n', std::min(avail, kPiece + 1)));
        size_t n;
        if (nl != nullptr) n = static_cast<size_t>(nl - buf) - p;      // a line holding a NUL
        else if (avail > kPiece) n = kPiece;                            // a full piece of a longer line
        else if (at_end && avail > 0) n = avail;                        // a last line without a newline
        else return p;
        if (n == avail && uo->uo_keyindex != nullptr && p + n <= first_nul) {
            // The last line, without a NUL: the scan takes it too.
            p = len;
            return flush() ? len : run;
        }
        match_one(uo, buf + p, n, ev);
        p += n + (nl != nullptr ? 1 : 0);
        run = p;
        if (ev->ev_stop != 0) return p;
        if (p > first_nul) {
            nul = static_cast<const char *>(std::memchr(buf + p, '\0', len - p));
            first_nul = nul != nullptr ? static_cast<size_t>(nul - buf) : len;
        }
    }
}
