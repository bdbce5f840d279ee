// libFuzzer target: the compiled matching of a monitor against the plain
// matcher.  Each input draws the monitor's keys of the dialect (keywords,
// expressions made of every operator, configuration groups of both kinds)
// and messages (any byte but NUL, long lines, keys with their case changed),
// in the C or a UTF-8 locale.  Every message must give the same kind, key,
// file and number of callbacks through em_match_message as through
// em_match_plain, and the messages as one text through em_match_text must
// give the same events in the same order as the plain matcher gives them one
// by one.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "errmon_int.h"
#include "errmon_keyindex.h"
#include "host.h"
#include "krotest.h"
#include "sim_host.h"

namespace {

std::string g_conf;
bool g_have_utf8 = false;

struct Event {
    std::string msg, key, cfname;
    bool has_cfname;
    bool operator==(const Event &) const = default;
};
std::vector<Event> g_events;

void collect(em_event_t *ev) {
    g_events.push_back({ev->ev_msg ? ev->ev_msg : "", ev->ev_key ? ev->ev_key : "",
                        ev->ev_cfname ? ev->ev_cfname : "", ev->ev_cfname != nullptr});
}

void remove_conf() {
    if (!g_conf.empty()) std::remove(g_conf.c_str());
}

const char *const kTokens[] = {
    "a", "b", "E", "e", "DAC", ".", "*", "+", "^", "$", "\\n", "\\.", "\\*", "\\[", "\\", "[ab]", "[^a]",
    "[a-c]", "[]a]", "[^]b]", "[[:digit:]]", "[[:upper:]]", "[[:space:]]", "[[.a.]]", "[[=b=]]", "[a-]",
    "(", ")", "(ab)", "(a)$1", "{2}", "{1,3}", "{0,}", "{0,1}", "{2,1}", "{", "}", "x{,3}", " ", ":", "0",
    "[", "]", "|", "?", "\xc3\xa9", "\xff", "a{3}{2}",
};

std::string key(FuzzedDataProvider &in, bool regex) {
    std::string s;
    int n = in.ConsumeIntegralInRange(0, regex ? 6 : 4);
    for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        if (!regex || in.ConsumeBool()) {
            // Raw bytes: no NUL, no brace (counts come from the tokens, so
            // that nothing expands without bound).
            std::string raw = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(1, 3));
            for (char c : raw) s.push_back(c == '\0' || c == '{' ? 'a' : c);
        } else {
            s += kTokens[in.ConsumeIntegralInRange<size_t>(0, sizeof kTokens / sizeof kTokens[0] - 1)];
        }
    }
    return s;
}

// A quoted string of a configuration file holding s (a backslash before a
// quote keeps the quote; a string cannot end in a backslash).
std::string quoted(std::string s) {
    std::string out = "\"";
    while (!s.empty() && s.back() == '\\') s.pop_back();
    for (char c : s) {
        if (c == '\n' || c == '\r') c = ' ';
        if (c == '"') out += "\\";
        out.push_back(c);
    }
    return out + "\"";
}

std::string message(FuzzedDataProvider &in, const std::vector<std::string> &keys) {
    std::string m;
    switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: break;  // empty
    case 1: m = std::string(static_cast<size_t>(in.ConsumeIntegralInRange(1000, 2100)), 'a'); break;
    default: m = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 60)); break;
    }
    // Keys inside, their case changed or not.
    for (int i = in.ConsumeIntegralInRange(0, 3); i > 0 && !keys.empty(); --i) {
        std::string k = keys[in.ConsumeIntegralInRange<size_t>(0, keys.size() - 1)];
        if (in.ConsumeBool()) {
            for (char &c : k) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
                else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            }
        }
        m.insert(in.ConsumeIntegralInRange<size_t>(0, m.size()), k);
    }
    for (char &c : m)
        if (c == '\0') c = ' ';
    return m;
}

struct One {
    MatchKind kind;
    int calls;
    std::vector<Event> events;
};

void put(const std::string &v) {
    std::fprintf(stderr, "[");
    for (unsigned char c : v) std::fprintf(stderr, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
    std::fprintf(stderr, "]\n");
}

// The keys and the configuration file of a failing input, for its report.
const char *locale = "C";
void dump(const ArrayOptions::List &opts) {
    std::fprintf(stderr, "  locale %s\n", locale);
    for (auto &[code, v] : opts) {
        std::fprintf(stderr, "  option %d ", code);
        put(v);
        if (code == KRO_EM_OPT_CONF_FILE) {
            FILE *f = std::fopen(v.c_str(), "rb");
            char line[4096];
            while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
                std::fprintf(stderr, "    ");
                put(line);
            }
            if (f != nullptr) std::fclose(f);
        }
    }
}

One run_one(MatchKind (*match)(uopts_t *, char *, em_event_t *), uopts_t *uo, const std::string &msg) {
    std::vector<char> buf(msg.begin(), msg.end());
    buf.push_back('\0');
    em_event_t ev{};
    ev.ev_type = KRO_EM_GEN;
    g_events.clear();
    MatchKind k = match(uo, buf.data(), &ev);
    return {k, static_cast<int>(g_events.size()), g_events};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static vhost::SimHostScope scope;  // installed for the life of the process
    std::string tmpl = (std::filesystem::temp_directory_path() / "viradode-fuzz-match-XXXXXX").string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    close(fd);
    g_conf = tmpl;
    std::atexit(remove_conf);
    g_have_utf8 = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;
    std::setlocale(LC_ALL, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    locale = in.ConsumeBool() && g_have_utf8 ? "C.UTF-8" : "C";
    std::setlocale(LC_ALL, locale);
    krotest_capture_start();  // keeps refusals off stderr

    ArrayOptions::List opts;
    std::vector<std::string> all;
    for (int i = in.ConsumeIntegralInRange(0, 6); i > 0; --i) {
        opts.emplace_back(KRO_EM_OPT_KEYWORD, key(in, false));
        all.push_back(opts.back().second);
    }
    for (int i = in.ConsumeIntegralInRange(0, 6); i > 0; --i) {
        opts.emplace_back(KRO_EM_OPT_REGEX_KEY, key(in, true));
        all.push_back(opts.back().second);
    }
    if (in.ConsumeBool()) {
        std::string text;
        for (int g = in.ConsumeIntegralInRange(1, 4); g > 0; --g) {
            bool regex = in.ConsumeBool();
            text += regex ? "REGEX_KEY: " : "KEYWORDS: ";
            for (int k = in.ConsumeIntegralInRange(1, 3); k > 0; --k) {
                std::string s = key(in, regex);
                all.push_back(s);
                text += quoted(s) + (k > 1 ? ", " : "\n");
            }
        }
        FILE *f = std::fopen(g_conf.c_str(), "wb");
        if (f == nullptr) std::abort();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        opts.emplace_back(KRO_EM_OPT_CONF_FILE, g_conf);
    }
    if (opts.empty()) return 0;
    // Keywords looked for by a piece of each, or whole.
    KeyIndexTuning tuning;
    if (in.ConsumeBool()) tuning.fingerprint_keywords = 1;
    em_keyindex_tune(tuning);
    ArrayOptions src(opts);
    uopts_t *uo = em_build_monitor(KRO_EM_GEN, collect, src);
    if (uo == nullptr) std::abort();  // no allocation fails here

    std::vector<std::string> msgs;
    for (int i = in.ConsumeIntegralInRange(1, 8); i > 0; --i) msgs.push_back(message(in, all));

    // Message by message.
    std::string text;
    for (const std::string &m : msgs) {
        One fast = run_one(em_match_message, uo, m);
        One ref = run_one(em_match_plain, uo, m);
        if (fast.kind != ref.kind || fast.calls != ref.calls || fast.calls > 1 || !(fast.events == ref.events)) {
            std::fprintf(stderr, "mismatch: kind %d/%d calls %d/%d on message ", static_cast<int>(fast.kind),
                         static_cast<int>(ref.kind), fast.calls, ref.calls);
            put(m);
            for (auto &e : fast.events) std::fprintf(stderr, "  compiled: key [%s] file %d\n", e.key.c_str(), e.has_cfname);
            for (auto &e : ref.events) std::fprintf(stderr, "  plain: key [%s] file %d\n", e.key.c_str(), e.has_cfname);
            dump(opts);
            std::abort();
        }
        // As one line of a text: no newline inside.
        std::string line = m;
        for (char &c : line)
            if (c == '\n') c = ' ';
        text += line + "\n";
    }
    // The same messages as one text (newlines replaced): a line longer than
    // a message is tried in overlapping pieces up to the first that matches.
    std::vector<Event> want_text;
    for (size_t p = 0; p < text.size();) {
        size_t nl = text.find('\n', p);
        for (size_t off = p;; off += EM_PIECE_STEP) {
            size_t n = std::min<size_t>(EM_MESSAGE_MAX, nl - off);
            One ref = run_one(em_match_plain, uo, text.substr(off, n));
            want_text.insert(want_text.end(), ref.events.begin(), ref.events.end());
            if (!ref.events.empty() || off + n >= nl) break;
        }
        p = nl + 1;
    }
    g_events.clear();
    em_event_t ev{};
    ev.ev_type = KRO_EM_GEN;
    if (em_match_text(uo, text.data(), text.size(), true, &ev) != text.size()) std::abort();
    if (!(g_events == want_text)) {
        std::fprintf(stderr, "text mismatch: %zu events, want %zu\n", g_events.size(), want_text.size());
        for (auto &e : want_text) std::fprintf(stderr, "  want key [%s] message ", e.key.c_str()), put(e.msg);
        for (auto &e : g_events) std::fprintf(stderr, "  got key [%s] message ", e.key.c_str()), put(e.msg);
        std::fprintf(stderr, "  text "), put(text);
        dump(opts);
        std::abort();
    }
    em_free_monitor(uo);
    return 0;
}
