// The compiled keys of one monitor: one Vectorscan database of every key,
// the keys' own compiled expressions that confirm what the database finds,
// and the units (single keys and groups) in the order they are tried.
#include "errmon_keyindex.h"

#include <hs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "errmon_ere.h"
#include "host.h"
#include "regdialect.h"

using vhost::host;

// Vectorscan 5.4.9 as Debian builds it (one library holding a runtime per
// x86-64 processor generation, chosen by hs_scan) misses matches in its
// AVX-512 and AVX2 runtimes: "x." or "x.*y" past the first 64 bytes of the
// scanned text, " " beside a pattern of a NUL byte, "\x1d\x1d" beside a
// longer literal ending in it (found by fuzz/fuzz_match_diff.cpp).  Its
// SSE4.2 runtime, exported beside hs_scan, finds them all and scans as fast
// here (the scan is bound by memory): where it exists and the processor runs
// it, databases are compiled for it and scanned by it.  Elsewhere (other
// builds, arm64, ppc64el) hs_scan serves.
extern "C" hs_error_t corei7_hs_scan(const hs_database_t *db, const char *data, unsigned length, unsigned flags,
                                     hs_scratch_t *scratch, match_event_handler on_event, void *context)
    __attribute__((weak));

namespace {

using ScanFn = hs_error_t (*)(const hs_database_t *, const char *, unsigned, unsigned, hs_scratch_t *,
                              match_event_handler, void *);

struct Runtime {
    ScanFn scan = hs_scan;
    bool sse42 = false;
    Runtime() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        if (corei7_hs_scan != nullptr && __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt")) {
            scan = corei7_hs_scan;
            sse42 = true;
        }
#endif
    }
};
const Runtime &runtime() {
    static const Runtime r;
    return r;
}

// The platform databases are compiled for: the processor's, without the
// AVX2 and AVX-512 features when the SSE4.2 runtime scans.
const hs_platform_info_t *platform() {
    static hs_platform_info_t p;
    static const bool ok = [] {
        if (hs_populate_platform(&p) != HS_SUCCESS) return false;
        if (runtime().sse42) p.cpu_features = 0;
        return true;
    }();
    return ok ? &p : nullptr;
}

constexpr size_t kWindow = EM_MESSAGE_MAX - 1;  // keywords see at most the first bytes of a message
constexpr size_t kPiece = EM_MESSAGE_MAX;       // a longer line is matched in pieces
// The shortest literal that stands for an expression in the engine.
constexpr size_t kMinLiteral = 3;

KeyIndexTuning g_tuning;

// The engine's memory comes from the host, so that it can be failed in tests
// like every other allocation of the library.
thread_local bool g_alloc_failed = false;
void *hs_host_alloc(size_t n) {
    void *p = host().mem_alloc(n);
    if (p == nullptr) g_alloc_failed = true;
    return p;
}
void hs_host_free(void *p) { host().mem_free(p); }
std::once_flag g_alloc_once;

// How a key is found.
enum class Mode : uint8_t {
    Exact,      // the engine's match is the key's match (keywords)
    Prefilter,  // the engine finds candidates; the key's expression confirms
    Always,     // confirmed on every message (the engine cannot take it)
    Dead,       // never matches (refused by the host, or upper case in a keyword)
};

struct Key {
    const char *text;
    void *re;       // compiled expression (regular-expression keys), owned
    uint32_t unit;  // the unit it belongs to
    bool regex;
    Mode mode;
    unsigned hs_flags;
    // The engine's patterns, while building: the key is a candidate in a
    // line where the engine reports all of them.
    std::vector<std::string> patterns;
};

// One thing tried on a message: a keyword, a regular-expression key, or a
// group; its keys are keys_[first, first + n).
struct Unit {
    MatchKind kind;
    char *report;  // the key reported
    char *cfname;  // file of a group, else null
    uint32_t first, n;
    uint32_t need;  // patterns the engine must report before it is a candidate
    bool dead;
};

// A pattern reported by the engine in one line: the line's start and the
// end of the pattern's earliest match there.
struct Hit {
    size_t lo;
    size_t to;
    uint32_t id;
};

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

// ------------------------------------------------------------ the index

namespace {

// The mutable state of one scan: the engine's scratch space and the hits.
struct Scanner {
    hs_scratch_t *scratch = nullptr;
    std::vector<Hit> hits;
    std::vector<uint32_t> key_gen;   // the scan that cached the pattern's line
    std::vector<size_t> key_lo, key_hi;
    std::vector<uint32_t> key_slot;  // its hit in that line
    size_t cur_lo = 0, cur_hi = 0;   // the line of the last new hit
    uint32_t cur_gen = 0;
    std::vector<uint32_t> unit_count;
    std::vector<uint32_t> touched, cands;
    std::vector<char> line;          // the NUL-terminated copy of a line
    char lower[kWindow + 1];         // the line's window, lower-cased
    bool lowered = false;
    uint32_t gen = 0;
    const char *base = nullptr;
    size_t len = 0;
    bool oom = false;

    ~Scanner() {
        if (scratch != nullptr) hs_free_scratch(scratch);
    }
};

}  // namespace

struct em_keyindex {
    std::vector<Key> keys;
    std::vector<Unit> units;
    std::vector<uint32_t> pat_key;       // the key of each engine pattern
    std::vector<uint32_t> always_units;  // units confirmed on every message, in order
    hs_database_t *db = nullptr;
    // Every line is looked at: some unit is confirmed on every message, or
    // an anchored pattern may match a piece of a long line, or a message
    // ending at a NUL, and not the line.
    bool walk_lines = false;
    // The scanner of the monitor's reader; the index is otherwise read-only.
    mutable Scanner own;
    mutable std::atomic<bool> own_busy{false};
    // Scratch space never scanned with, that a private scanner is cloned
    // from (cloning the own scanner's could read it while it is in use).
    hs_scratch_t *proto = nullptr;
    KeyIndexStats stats;

    ~em_keyindex() {
        for (Key &k : keys)
            if (k.re != nullptr) host().re_free(k.re);
        if (proto != nullptr) hs_free_scratch(proto);
        if (db != nullptr) hs_free_database(db);
    }
};

namespace {

bool prepare_scanner(const em_keyindex &ix, Scanner &s, hs_scratch_t *proto) {
    if (ix.db != nullptr) {
        hs_error_t rc = proto != nullptr ? hs_clone_scratch(proto, &s.scratch)
                                         : hs_alloc_scratch(ix.db, &s.scratch);
        if (rc != HS_SUCCESS) return false;
    }
    const size_t n = ix.pat_key.size();
    s.key_gen.assign(n, 0);
    s.key_lo.assign(n, 0);
    s.key_hi.assign(n, 0);
    s.key_slot.assign(n, 0);
    s.unit_count.assign(ix.units.size(), 0);
    s.hits.reserve(256);
    s.touched.reserve(64);
    s.cands.reserve(64);
    return true;
}

int on_engine_match(unsigned id, unsigned long long, unsigned long long to, unsigned, void *ctx) {
    auto &s = *static_cast<Scanner *>(ctx);
    if (to == 0) return 0;
    size_t p = static_cast<size_t>(to - 1);
    if (s.key_gen[id] == s.gen && p >= s.key_lo[id] && p <= s.key_hi[id]) {
        Hit &h = s.hits[s.key_slot[id]];
        if (to < h.to) h.to = static_cast<size_t>(to);
        return 0;
    }
    // Matches come in the order of their ends: mostly in the line of the
    // one before.
    size_t lo, hi;
    if (s.cur_gen == s.gen && p >= s.cur_lo && p <= s.cur_hi) {
        lo = s.cur_lo;
        hi = s.cur_hi;
    } else {
        const void *nl = p > 0 ? memrchr(s.base, '\n', p) : nullptr;
        lo = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - s.base) + 1 : 0;
        const void *end = std::memchr(s.base + p, '\n', s.len - p);
        hi = end != nullptr ? static_cast<size_t>(static_cast<const char *>(end) - s.base) : s.len;
        s.cur_gen = s.gen;
        s.cur_lo = lo;
        s.cur_hi = hi;
    }
    try {
        s.hits.push_back({lo, static_cast<size_t>(to), id});
    } catch (const std::bad_alloc &) {
        s.oom = true;
        return 1;
    }
    s.key_gen[id] = s.gen;
    s.key_lo[id] = lo;
    s.key_hi[id] = hi;
    s.key_slot[id] = static_cast<uint32_t>(s.hits.size() - 1);
    return 0;
}

// The keyword test of the plain matcher, for a keyword the engine does not
// hold whole: a substring of the lower-cased window (lowered once a line,
// into s.lower).
bool keyword_in(Scanner &s, const char *key, const char *line) {
    if (!s.lowered) {
        strToLower(line, s.lower, sizeof s.lower);
        s.lowered = true;
    }
    return std::strstr(s.lower, key) != nullptr;
}

// Whether unit u matches line (NUL-terminated), given that the engine
// reported every pattern it holds of the unit.
bool confirm(const em_keyindex &ix, Scanner &s, const Unit &u, const char *line) {
    for (uint32_t k = u.first; k < u.first + u.n; ++k) {
        const Key &key = ix.keys[k];
        if (key.regex) {
            if (key.re == nullptr) {
                void *re = host().re_compile(key.text);
                int hit = re != nullptr ? host().re_match(re, line) : 0;
                host().re_free(re);
                if (!hit) return false;
            } else if (!host().re_match(key.re, line)) {
                return false;
            }
        } else if (key.mode != Mode::Exact) {  // a keyword the engine found by a piece, or not at all
            if (!keyword_in(s, key.text, line)) return false;
        }
    }
    return true;
}

// The match of one line from its hits [b, e) (sorted by key).
bool decide(const em_keyindex &ix, Scanner &s, const char *line, const Hit *b, const Hit *e,
            KeyMatch &out) {
    s.cands.clear();
    s.touched.clear();
    s.lowered = false;
    uint32_t last = UINT32_MAX;
    for (const Hit *h = b; h != e; ++h) {
        if (h->id == last) continue;  // the same key again: the earliest end came first
        last = h->id;
        const Key &k = ix.keys[ix.pat_key[h->id]];
        // A keyword ends where its pattern (all of it, or a piece) ends, or
        // later: past the window it is not there.
        if (!k.regex && h->to - h->lo > kWindow) continue;
        uint32_t &c = s.unit_count[k.unit];
        if (c == 0) s.touched.push_back(k.unit);
        if (++c == ix.units[k.unit].need) s.cands.push_back(k.unit);
    }
    for (uint32_t u : s.touched) s.unit_count[u] = 0;
    std::sort(s.cands.begin(), s.cands.end());
    // The candidates and the always-confirmed units, in unit order.
    auto c = s.cands.begin();
    auto a = ix.always_units.begin();
    while (c != s.cands.end() || a != ix.always_units.end()) {
        uint32_t u;
        if (a == ix.always_units.end() || (c != s.cands.end() && *c < *a)) u = *c++;
        else u = *a++;
        const Unit &unit = ix.units[u];
        if (confirm(ix, s, unit, line)) {
            out.kind = unit.kind;
            out.key = unit.report;
            out.cfname = unit.cfname;
            return true;
        }
    }
    return false;
}

class ScannerLease {
public:
    explicit ScannerLease(const em_keyindex &ix) : ix_(ix) {
        if (!ix.own_busy.exchange(true, std::memory_order_acquire)) {
            s_ = &ix.own;
            return;
        }
        // Another thread scans with the monitor's own scanner: a private one.
        try {
            tmp_ = new Scanner;
            if (!prepare_scanner(ix, *tmp_, ix.proto)) {
                delete tmp_;
                tmp_ = nullptr;
            }
        } catch (const std::bad_alloc &) {
            delete tmp_;
            tmp_ = nullptr;
        }
        s_ = tmp_;
    }
    ~ScannerLease() {
        if (s_ == &ix_.own) ix_.own_busy.store(false, std::memory_order_release);
        delete tmp_;
    }
    Scanner *get() { return s_; }

private:
    const em_keyindex &ix_;
    Scanner *s_ = nullptr;
    Scanner *tmp_ = nullptr;
};

// The relaxed form of an expression the engine cannot take as it is: counts
// become repetitions without bounds, as a prefilter.
void relax(Key &k) {
    std::string ere, pattern;
    k.hs_flags = HS_FLAG_MULTILINE | HS_FLAG_PREFILTER;
    k.patterns.clear();
    if (!regdialect::to_posix_ere(k.text, ere) || !em_ere_to_engine(ere, pattern, true)) k.mode = Mode::Always;
    else k.patterns.push_back(std::move(pattern));
}

// Compile the database of the keys the engine holds; a key the engine does
// not take exactly is retried as a prefilter, then confirmed on every
// message.  False when no database could be had at all.
bool compile_database(em_keyindex &ix) {
    for (;;) {
        std::vector<const char *> exprs;
        std::vector<unsigned> flags, ids;
        ix.pat_key.clear();
        for (uint32_t k = 0; k < ix.keys.size(); ++k) {
            const Key &key = ix.keys[k];
            if (key.mode != Mode::Exact && key.mode != Mode::Prefilter) continue;
            for (const std::string &p : key.patterns) {
                exprs.push_back(p.c_str());
                flags.push_back(key.hs_flags);
                ids.push_back(static_cast<unsigned>(ix.pat_key.size()));
                ix.pat_key.push_back(k);
            }
        }
        if (exprs.empty()) return true;
        hs_compile_error_t *err = nullptr;
        g_alloc_failed = false;
        hs_error_t rc = hs_compile_multi(exprs.data(), flags.data(), ids.data(),
                                         static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK, platform(),
                                         &ix.db, &err);
        if (rc == HS_SUCCESS) return true;
        int bad = err != nullptr ? err->expression : -1;
        if (err != nullptr) hs_free_compile_error(err);
        if (g_alloc_failed) throw std::bad_alloc();
        if (bad < 0 || static_cast<size_t>(bad) >= ids.size()) {
            // Not one key's fault (a limit of the whole set): every
            // expression relaxed, and failing that no database.
            bool changed = false;
            for (Key &key : ix.keys)
                if (key.regex && key.mode == Mode::Prefilter && !(key.hs_flags & HS_FLAG_PREFILTER) &&
                    (key.hs_flags & HS_FLAG_MULTILINE)) {
                    relax(key);
                    changed = true;
                }
            if (!changed) return false;
            continue;
        }
        Key &key = ix.keys[ix.pat_key[static_cast<size_t>(bad)]];
        if (key.regex && (key.hs_flags & HS_FLAG_MULTILINE) && !(key.hs_flags & HS_FLAG_PREFILTER)) relax(key);
        else key.mode = Mode::Always;
    }
}

// How rare a byte is in log text, in tenths of a bit (about -10 log2 of its
// share of English text and kernel messages): the piece of a keyword made
// of the rarest bytes makes the fewest false candidates.
int byte_rarity(unsigned char c) {
    static const int letters[26] = {36, 61, 52, 45, 30, 55, 56, 40, 38, 94, 70, 46, 54,
                                    39, 37, 57, 100, 41, 40, 35, 52, 67, 54, 94, 56, 104};
    if (c >= 'a' && c <= 'z') return letters[c - 'a'];
    if (c == ' ') return 27;
    if (c >= '0' && c <= '9') return 45;
    if (c == ':' || c == '.' || c == ',' || c == '-' || c == '_' || c == '=' || c == '/') return 60;
    return 80;
}

int rarity(std::string_view text) {
    int score = 0;
    for (char c : text) score += byte_rarity(static_cast<unsigned char>(c));
    return score;
}

// The engine's pattern of a literal: the bytes as they are (escaped).
std::string literal_pattern(std::string_view lit) {
    std::string p;
    p.reserve(lit.size() * 4);
    for (char c : lit) em_engine_put_byte(p, static_cast<unsigned char>(c));
    return p;
}

// Mode and patterns of a regular-expression key.
void classify_regex(Key &k) {
    k.re = host().re_compile(k.text);
    if (k.re == nullptr) {
        // Refused, or no memory now: then the key is compiled for each
        // message, as the plain matcher does.
        k.mode = errno == ENOMEM ? Mode::Always : Mode::Dead;
        return;
    }
    std::string ere;
    if (!regdialect::to_posix_ere(k.text, ere)) {
        k.mode = Mode::Always;
        return;
    }
    k.mode = Mode::Prefilter;
    k.hs_flags = 0;
    // An expression that is one literal is found exactly by the engine (a
    // literal holding a newline could span two lines: confirmed).
    std::string lit;
    if (em_ere_literal(ere, lit) && !lit.empty() && lit.find('\n') == std::string::npos) {
        k.mode = Mode::Exact;
        k.patterns.push_back(literal_pattern(lit));
        return;
    }
    // A literal that every match holds is found much as fast and compiled
    // much faster than the whole expression, which then confirms it: the
    // rarest, so that few lines are candidates (" error" of "AER: [A-Z][a-z]+
    // error" is in many lines, "AER: " in few).
    const std::vector<std::string> lits = em_ere_required_literals(ere);
    const std::string *best = nullptr;
    for (const std::string &l : lits)
        if (l.size() >= kMinLiteral && (best == nullptr || rarity(l) > rarity(*best))) best = &l;
    if (best != nullptr) {
        k.patterns.push_back(literal_pattern(*best));
        return;
    }
    std::string pattern;
    if (!em_ere_to_engine(ere, pattern, false)) {
        k.mode = Mode::Always;
        return;
    }
    k.patterns.push_back(std::move(pattern));
    k.hs_flags = HS_FLAG_MULTILINE;
    hs_expr_info_t *info = nullptr;
    for (;;) {
        hs_compile_error_t *err = nullptr;
        g_alloc_failed = false;
        if (hs_expression_info(k.patterns[0].c_str(), k.hs_flags, &info, &err) == HS_SUCCESS) break;
        if (err != nullptr) hs_free_compile_error(err);
        if (g_alloc_failed) throw std::bad_alloc();
        if (k.hs_flags & HS_FLAG_PREFILTER) {
            k.mode = Mode::Always;
            return;
        }
        relax(k);
        if (k.mode == Mode::Always) return;
    }
    // An expression that matches the empty text matches every message where
    // it matches at all at an edge: the engine cannot report it.
    bool empty = info->min_width == 0;
    hs_host_free(info);
    if (empty) k.mode = Mode::Always;
}

// The piece of a keyword the engine looks for when keywords are many: the
// engine compiles literals of more than five bytes much more slowly than
// shorter ones, so in a large set a keyword is looked for by its rarest
// piece of five bytes and confirmed whole, where that piece is rare in log
// text (about one chance in 2^30 a position: bytes that words seldom hold).
// Empty when no piece is that rare: the keyword is looked for whole.
constexpr size_t kPiece5 = 5;
constexpr int kPieceRarity = 300;

std::string_view fingerprint(std::string_view kw) {
    if (kw.size() <= kPiece5) return {};
    size_t best = 0;
    int best_score = -1;
    for (size_t i = 0; i + kPiece5 <= kw.size(); ++i) {
        int score = rarity(kw.substr(i, kPiece5));
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    return best_score >= kPieceRarity ? kw.substr(best, kPiece5) : std::string_view{};
}

void classify_keyword(Key &k) {
    const auto *p = reinterpret_cast<const unsigned char *>(k.text);
    size_t n = std::strlen(k.text);
    if (n == 0) {  // occurs in every message
        k.mode = Mode::Always;
        return;
    }
    for (size_t i = 0; i < n; ++i)
        if (is_upper(p[i]) || p[i] == '\n') {  // a lower-cased line holds neither
            k.mode = Mode::Dead;
            return;
        }
    k.mode = Mode::Exact;
    k.hs_flags = HS_FLAG_CASELESS;
    k.patterns.push_back(literal_pattern(std::string_view(k.text, n)));
}

// Keywords many enough that the engine takes pieces of them.
void use_fingerprints(em_keyindex &ix) {
    size_t n = 0;
    for (const Key &k : ix.keys)
        if (!k.regex && k.mode == Mode::Exact) ++n;
    if (n < g_tuning.fingerprint_keywords) return;
    for (Key &k : ix.keys) {
        if (k.regex || k.mode != Mode::Exact) continue;
        std::string_view piece = fingerprint(k.text);
        if (piece.empty()) continue;
        k.mode = Mode::Prefilter;
        k.patterns.assign(1, literal_pattern(piece));
    }
}

void add_unit(em_keyindex &ix, MatchKind kind, char *const *keys, size_t n, char *cfname) {
    Unit u{kind, keys[0], cfname, static_cast<uint32_t>(ix.keys.size()), static_cast<uint32_t>(n), 0, false};
    bool regex = kind == MatchKind::Regex || kind == MatchKind::ConfRegex;
    uint32_t unit_id = static_cast<uint32_t>(ix.units.size());
    for (size_t i = 0; i < n; ++i) {
        ix.keys.push_back(Key{keys[i], nullptr, unit_id, regex, Mode::Dead, 0, {}});
        Key &k = ix.keys.back();
        if (regex) classify_regex(k);
        else classify_keyword(k);
    }
    ix.units.push_back(u);
}

void finish_units(em_keyindex &ix) {
    ix.always_units.clear();
    ix.stats = {};
    for (uint32_t u = 0; u < ix.units.size(); ++u) {
        Unit &unit = ix.units[u];
        unit.need = 0;
        unit.dead = false;
        for (uint32_t k = unit.first; k < unit.first + unit.n; ++k) {
            const Key &key = ix.keys[k];
            if (key.mode == Mode::Dead) unit.dead = true;
            if (key.mode == Mode::Exact || key.mode == Mode::Prefilter)
                unit.need += static_cast<uint32_t>(key.patterns.size());
        }
        if (!unit.dead && unit.need == 0) ix.always_units.push_back(u);
    }
    for (uint32_t u = 0; u < ix.units.size(); ++u) {
        Unit &unit = ix.units[u];
        for (uint32_t k = unit.first; k < unit.first + unit.n; ++k) {
            Key &key = ix.keys[k];
            // Keys of a unit that can never match are kept out of the engine.
            if (unit.dead && key.mode != Mode::Dead) {
                if (key.re != nullptr) host().re_free(key.re);
                key.re = nullptr;
                key.mode = Mode::Dead;
                key.patterns.clear();
            }
            switch (key.mode) {
            case Mode::Exact: ++ix.stats.exact; break;
            case Mode::Prefilter: ++ix.stats.prefilter; break;
            case Mode::Always: ++ix.stats.always; break;
            case Mode::Dead: ++ix.stats.dead; break;
            }
        }
    }
}

size_t group_size(char *const *g) {
    size_t n = 0;
    while (g[n] != nullptr) ++n;
    return n;
}

}  // namespace

em_keyindex *em_keyindex_build(const uopts_t *uo, bool *no_memory) {
    if (no_memory != nullptr) *no_memory = false;
    std::call_once(g_alloc_once, [] { hs_set_allocator(hs_host_alloc, hs_host_free); });
    em_keyindex *ix = nullptr;
    try {
        ix = new em_keyindex;
        for (int i = 0; i < uo->uo_nkeywords; ++i)
            add_unit(*ix, MatchKind::Keyword, &uo->uo_keywords[i], 1, nullptr);
        for (int i = 0; i < uo->uo_nregex_keys; ++i)
            add_unit(*ix, MatchKind::Regex, &uo->uo_regex_keys[i], 1, nullptr);
        for (int j = 0; j < uo->uo_ncfkeys; ++j) {
            cfkeys_t *cf = uo->uo_cfkeys[j];
            if (cf == nullptr) continue;
            if (cf->cf_keywords != nullptr)
                for (char ***g = cf->cf_keywords; *g != nullptr; ++g)
                    if ((*g)[0] != nullptr)
                        add_unit(*ix, MatchKind::ConfKeyword, *g, group_size(*g), cf->cf_name);
            if (cf->cf_regex_keys != nullptr)
                for (char ***g = cf->cf_regex_keys; *g != nullptr; ++g)
                    if ((*g)[0] != nullptr)
                        add_unit(*ix, MatchKind::ConfRegex, *g, group_size(*g), cf->cf_name);
        }
        use_fingerprints(*ix);
        finish_units(*ix);
        if (!compile_database(*ix)) {
            delete ix;
            return nullptr;
        }
        finish_units(*ix);  // keys may have changed mode while compiling
        ix->walk_lines = !ix->always_units.empty();
        for (Key &k : ix->keys) {
            // Literals are written as escapes: a bare ^ or $ is an anchor.
            for (const std::string &p : k.patterns)
                if (k.regex && k.mode == Mode::Prefilter && p.find_first_of("^$") != std::string::npos)
                    ix->walk_lines = true;
            std::vector<std::string>().swap(k.patterns);
        }
        if (!prepare_scanner(*ix, ix->own, nullptr)) throw std::bad_alloc();
        if (ix->db != nullptr && hs_clone_scratch(ix->own.scratch, &ix->proto) != HS_SUCCESS) throw std::bad_alloc();
        return ix;
    } catch (const std::bad_alloc &) {
        delete ix;
        if (no_memory != nullptr) *no_memory = true;
        return nullptr;
    }
}

void em_keyindex_free(em_keyindex *ix) { delete ix; }

void em_keyindex_tune(const KeyIndexTuning &t) { g_tuning = t; }

KeyIndexStats em_keyindex_stats(const em_keyindex *ix) {
    if (ix == nullptr) return {};
    KeyIndexStats st = ix->stats;
    size_t n = 0;
    if (ix->db != nullptr && hs_database_size(ix->db, &n) == HS_SUCCESS) st.engine_bytes += n;
    if (ix->own.scratch != nullptr && hs_scratch_size(ix->own.scratch, &n) == HS_SUCCESS) st.engine_bytes += n;
    if (ix->proto != nullptr && hs_scratch_size(ix->proto, &n) == HS_SUCCESS) st.engine_bytes += n;
    return st;
}

namespace {

// The scan of em_keyindex_scan_lines; terminated: buf[len] is a NUL that
// may serve the last line.
bool scan_lines(const em_keyindex *ix, const char *buf, size_t len, bool terminated, LineSink sink, LineOwn own,
                void *arg, size_t *done) {
    *done = 0;
    ScannerLease lease(*ix);
    Scanner *sp = lease.get();
    if (sp == nullptr) return false;
    Scanner &s = *sp;
    s.hits.clear();
    s.oom = false;
    s.base = buf;
    s.len = len;
    if (++s.gen == 0) {  // wrapped: no cached line may survive
        std::fill(s.key_gen.begin(), s.key_gen.end(), 0);
        s.gen = 1;
    }
    if (ix->db != nullptr && len > 0) {
        hs_error_t rc =
            runtime().scan(ix->db, buf, static_cast<unsigned>(len), 0, s.scratch, on_engine_match, &s);
        if (rc != HS_SUCCESS || s.oom) return false;
    }
    std::sort(s.hits.begin(), s.hits.end(), [](const Hit &a, const Hit &b) {
        if (a.lo != b.lo) return a.lo < b.lo;
        if (a.id != b.id) return a.id < b.id;
        return a.to < b.to;
    });

    // Hand on one line [lo, hi) with its hits, NUL-terminated (a copy
    // unless it already is); false when the sink stopped.
    auto line = [&](size_t lo, size_t hi, const Hit *b, const Hit *e) {
        // Not one message: longer than a piece, or a NUL inside.  A line
        // without hits cannot match up to its NUL either (unless the lines
        // are walked, when every line comes here).
        if (!terminated && (hi - lo > kPiece || std::memchr(buf + lo, '\0', hi - lo) != nullptr))
            return own(arg, buf + lo, hi - lo);
        char *text = const_cast<char *>(buf) + lo;
        if (hi < len || !terminated) {
            if (s.line.size() < hi - lo + 1) s.line.resize(hi - lo + 1);
            std::memcpy(s.line.data(), buf + lo, hi - lo);
            s.line[hi - lo] = '\0';
            text = s.line.data();
        }
        KeyMatch m;
        return !decide(*ix, s, text, b, e, m) || sink(arg, text, lo, m);
    };
    auto line_end = [&](size_t lo) {
        const void *nl = std::memchr(buf + lo, '\n', len - lo);
        return nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - buf) : len;
    };
    try {
        s.line.reserve(kPiece + 1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    const Hit *h = s.hits.data();
    const Hit *hend = h + s.hits.size();
    if (!ix->walk_lines) {
        // Only lines with hits can match: a match in a piece of a longer
        // line is a hit in that line too.
        while (h != hend) {
            const Hit *b = h;
            while (h != hend && h->lo == b->lo) ++h;
            size_t hi = line_end(b->lo);
            if (!line(b->lo, hi, b, h)) {
                *done = std::min(len, hi + 1);
                return true;
            }
        }
        *done = len;
        return true;
    }
    // Every line is tried.
    size_t lo = 0;
    for (;;) {
        if (lo == len && len > 0 && buf[len - 1] == '\n') break;
        size_t hi = line_end(lo);
        const Hit *b = h;
        while (h != hend && h->lo == lo) ++h;
        if (!line(lo, hi, b, h)) {
            *done = std::min(len, hi + 1);
            return true;
        }
        if (hi >= len) break;
        lo = hi + 1;
    }
    *done = len;
    return true;
}

}  // namespace

bool em_keyindex_scan_lines(const em_keyindex *ix, const char *buf, size_t len, LineSink sink, LineOwn own, void *arg,
                            size_t *done) {
    return scan_lines(ix, buf, len, false, sink, own, arg, done);
}

bool em_keyindex_find(const em_keyindex *ix, const char *msg, KeyMatch &out) {
    size_t len = std::strlen(msg);
    if (std::memchr(msg, '\n', len) != nullptr) return false;
    out = KeyMatch{};
    size_t done = 0;
    return scan_lines(
        ix, msg, len, true,
        [](void *arg, char *, size_t, const KeyMatch &m) {
            *static_cast<KeyMatch *>(arg) = m;
            return false;
        },
        [](void *, const char *, size_t) { return true; },  // one message: never called
        &out, &done);
}
