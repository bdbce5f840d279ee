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
    // The event as the plain matchers leave it: the configuration-file pass
    // (run when no key of the monitor matched) names the file or none.
    if (m.kind != MatchKind::Keyword && m.kind != MatchKind::Regex) ev->ev_cfname = m.cfname;
    if (m.kind == MatchKind::None) return m.kind;
    ev->ev_msg = msg;
    ev->ev_key = m.key;
    em_call_back(uo, ev);
    return m.kind;
}
