// The compiled keys of one monitor: one automaton for every keyword, one
// for the literals the regular expressions require, the compiled
// expressions, and the configuration groups in the order they are tried.
#include "errmon_keyindex.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "host.h"
#include "regdialect.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VIRADODE_VECTOR_SEARCH 1
#include <immintrin.h>
#else
#define VIRADODE_VECTOR_SEARCH 0
#endif

using vhost::host;

namespace {

constexpr size_t kWindow = 1023;  // keywords see at most the first 1023 bytes
constexpr uint32_t kOutBit = 0x80000000u;
// Up to this many patterns the skipping search is used (when the shortest
// has 3 bytes or more); beyond it most windows hold the end of some pattern
// and the automaton's single pass is faster.
constexpr int kSkipMaxPatterns = 200;

// Aho-Corasick automaton, as a complete transition table over classes of
// bytes: the bytes that occur in some pattern have a class each, all other
// bytes share class 0.  Entries hold the next state's offset in the table,
// with kOutBit set when some pattern ends in that state.
class Automaton {
public:
    // The id of a non-empty pattern (the same id for the same text).
    int add(const std::string &s) {
        auto it = ids_.find(s);
        if (it != ids_.end()) return it->second;
        int id = static_cast<int>(pats_.size());
        ids_.emplace(s, id);
        pats_.push_back(s);
        return id;
    }
    int patterns() const { return static_cast<int>(pats_.size()); }
    const std::vector<std::string> &texts() const { return pats_; }

    void build() {
        std::memset(cls_, 0, sizeof cls_);
        ncls_ = 1;
        for (auto &p : pats_)
            for (unsigned char c : p)
                if (cls_[c] == 0) cls_[c] = static_cast<uint16_t>(ncls_++);
        const size_t k = static_cast<size_t>(ncls_);

        // The trie.
        std::vector<int32_t> go(k, -1);
        out_.assign(1, -1);
        for (size_t id = 0; id < pats_.size(); ++id) {
            size_t s = 0;
            for (unsigned char c : pats_[id]) {
                int32_t &next = go[s * k + cls_[c]];
                if (next < 0) {
                    next = static_cast<int32_t>(out_.size());
                    out_.push_back(-1);
                    go.resize(go.size() + k, -1);
                }
                s = static_cast<size_t>(go[s * k + cls_[c]]);
            }
            out_[s] = static_cast<int32_t>(id);
        }
        const size_t nstates = out_.size();
        if (nstates * k >= kOutBit) throw std::bad_alloc();

        // Failure links in breadth-first order, completing the table.
        std::vector<int32_t> fail(nstates, 0);
        dict_.assign(nstates, -1);
        std::vector<int32_t> queue;
        queue.reserve(nstates);
        for (size_t c = 0; c < k; ++c) {
            if (go[c] < 0) go[c] = 0;
            else queue.push_back(go[c]);
        }
        for (size_t qi = 0; qi < queue.size(); ++qi) {
            size_t u = static_cast<size_t>(queue[qi]);
            for (size_t c = 0; c < k; ++c) {
                int32_t v = go[u * k + c];
                int32_t via = go[static_cast<size_t>(fail[u]) * k + c];
                if (v < 0) {
                    go[u * k + c] = via;
                    continue;
                }
                fail[v] = via;
                dict_[v] = out_[via] >= 0 ? via : dict_[via];
                queue.push_back(v);
            }
        }
        delta_.resize(go.size());
        for (size_t i = 0; i < go.size(); ++i) {
            size_t t = static_cast<size_t>(go[i]);
            uint32_t v = static_cast<uint32_t>(t * k);
            if (out_[t] >= 0 || dict_[t] >= 0) v |= kOutBit;
            delta_[i] = v;
        }
    }

    // found(id) for each occurrence of a pattern in s[0..n); stops when
    // found returns false.
    template <class F>
    void scan(const unsigned char *s, size_t n, F &&found) const {
        const uint32_t *const delta = delta_.data();
        const uint16_t *const cls = cls_;
        const unsigned char *p = s, *const end = s + n;
        uint32_t off = 0;
        while (p < end) {
            uint32_t t = delta[off + cls[*p++]];
            off = t & ~kOutBit;
            if ((t & kOutBit) == 0) continue;
            int32_t st = static_cast<int32_t>(off / static_cast<uint32_t>(ncls_));
            if (out_[st] >= 0 && !found(out_[st])) return;
            for (int32_t d = dict_[st]; d >= 0; d = dict_[d])
                if (!found(out_[d])) return;
        }
    }

private:
    std::unordered_map<std::string, int> ids_;
    std::vector<std::string> pats_;
    uint16_t cls_[256] = {};
    int ncls_ = 1;
    std::vector<uint32_t> delta_;
    std::vector<int32_t> out_;   // per state: the pattern ending here, or -1
    std::vector<int32_t> dict_;  // per state: nearest proper suffix state with a pattern, or -1
};

// Multi-pattern search that skips (Wu-Manber, blocks of two bytes): a
// window of m bytes (m the shortest pattern's length) moves along the text
// by the distance at which its last two bytes next occur in some pattern's
// first m bytes; where that distance is 0 the patterns whose first m bytes
// end in those two bytes are compared in place.  Worth it when patterns are
// long and few; optionally reads the text through a byte map (the
// lower-casing) instead of a lower-cased copy.
class Skipper {
public:
    // False when the patterns do not suit (shortest under 3 bytes).
    bool build(const std::vector<std::string> &pats) {
        if (pats.empty()) return false;
        size_t m = SIZE_MAX;
        for (auto &p : pats) m = std::min(m, p.size());
        if (m < 3) return false;
        m = std::min<size_t>(m, 64);
        m_ = m;
        pats_ = pats;
        shift_.assign(65536, static_cast<uint8_t>(m - 1));
        bucket_of_.assign(65536, -1);
        for (size_t id = 0; id < pats.size(); ++id) {
            const auto *q = reinterpret_cast<const unsigned char *>(pats[id].data());
            for (size_t j = 1; j < m; ++j) {
                unsigned bg = static_cast<unsigned>(q[j - 1]) << 8 | q[j];
                shift_[bg] = std::min<uint8_t>(shift_[bg], static_cast<uint8_t>(m - 1 - j));
            }
            unsigned bg = static_cast<unsigned>(q[m - 2]) << 8 | q[m - 1];
            if (bucket_of_[bg] < 0) {
                bucket_of_[bg] = static_cast<int32_t>(buckets_.size());
                buckets_.emplace_back();
            }
            buckets_[static_cast<size_t>(bucket_of_[bg])].push_back(static_cast<int>(id));
        }
        return true;
    }

    // found(id) for each occurrence in s[0..n), s read through map when
    // given; stops when found returns false.
    template <class F>
    void scan(const unsigned char *s, size_t n, const int32_t *map, F &&found) const {
        if (n < m_) return;
        const uint8_t *const shift = shift_.data();
        auto at = [&](size_t i) -> unsigned {
            return map != nullptr ? static_cast<unsigned char>(map[s[i]]) : s[i];
        };
        size_t pos = m_ - 1;
        while (pos < n) {
            unsigned bg = at(pos - 1) << 8 | at(pos);
            unsigned d = shift[bg];
            if (d != 0) {
                pos += d;
                continue;
            }
            size_t start = pos + 1 - m_;
            for (int id : buckets_[static_cast<size_t>(bucket_of_[bg])]) {
                const std::string &p = pats_[static_cast<size_t>(id)];
                if (start + p.size() > n) continue;
                size_t k = 0;
                while (k < p.size() && at(start + k) == static_cast<unsigned char>(p[k])) ++k;
                if (k == p.size() && !found(id)) return;
            }
            ++pos;
        }
    }

private:
    size_t m_ = 0;
    std::vector<std::string> pats_;
    std::vector<uint8_t> shift_;
    std::vector<int32_t> bucket_of_;
    std::vector<std::vector<int>> buckets_;
};

// Multi-literal search with 16-byte vectors, for a few patterns, the
// shortest of 3 to 10 bytes (with a longer shortest the skipping search
// moves faster).  Each pattern has a fingerprint, the 4 consecutive bytes of it
// (3 when some pattern is that short) least likely in ordinary text, and
// belongs to one of 8 buckets.  For every
// byte position j of the fingerprint, two tables of 16 entries give, per low
// and per high half of a byte, the buckets that have a fingerprint with that
// half at j; a shuffle looks up 16 text bytes at once.  Where all six
// lookups agree on a bucket, that bucket's patterns are compared in place.
// Only on processors with SSSE3 (checked when built).
class VectorSearch {
public:
    using Found = bool (*)(void *ctx, int id);

    static constexpr size_t kMaxPatterns = 64;
    static constexpr size_t kMaxShortest = 10;

    // False when the patterns or the processor do not suit.
    bool build(const std::vector<std::string> &pats) {
#if VIRADODE_VECTOR_SEARCH
        if (pats.empty() || pats.size() > kMaxPatterns || !__builtin_cpu_supports("ssse3")) return false;
        size_t shortest = SIZE_MAX;
        for (auto &p : pats) shortest = std::min(shortest, p.size());
        // Long patterns alone are found faster by skipping.
        if (shortest < 3 || shortest > kMaxShortest) return false;
        fp_ = std::min<size_t>(shortest, kFingerprint);
        pats_ = pats;
        std::memset(lo_, 0, sizeof lo_);
        std::memset(hi_, 0, sizeof hi_);
        // A position past the fingerprint accepts every byte.
        for (size_t j = fp_; j < kFingerprint; ++j) {
            std::memset(lo_[j], 0xff, sizeof lo_[j]);
            std::memset(hi_[j], 0xff, sizeof hi_[j]);
        }
        // Fingerprint windows, then buckets of similar fingerprints.
        std::vector<std::pair<std::string, int>> order;
        off_.assign(pats.size(), 0);
        for (size_t id = 0; id < pats.size(); ++id) {
            const std::string &p = pats[id];
            size_t best = 0;
            int best_score = -1;
            for (size_t w = 0; w + fp_ <= p.size(); ++w) {
                int sc = 0;
                for (size_t j = 0; j < fp_; ++j) sc += rarity(p[w + j]);
                if (sc > best_score) {
                    best_score = sc;
                    best = w;
                }
            }
            off_[id] = best;
            order.emplace_back(p.substr(best, fp_), static_cast<int>(id));
        }
        std::sort(order.begin(), order.end());
        for (size_t k = 0; k < order.size(); ++k) {
            size_t b = k * 8 / order.size();
            int id = order[k].second;
            bucket_[b].push_back(id);
            const std::string &f = order[k].first;
            for (size_t j = 0; j < fp_; ++j) {
                auto c = static_cast<unsigned char>(f[j]);
                lo_[j][c & 15] |= static_cast<uint8_t>(1u << b);
                hi_[j][c >> 4] |= static_cast<uint8_t>(1u << b);
            }
        }
        for (auto &bk : bucket_) std::sort(bk.begin(), bk.end());
        return true;
#else
        (void)pats;
        return false;
#endif
    }

    // found(ctx, id) for each occurrence in s[0..n); stops when it returns
    // false.
#if VIRADODE_VECTOR_SEARCH
    __attribute__((target("ssse3")))
#endif
    void scan(const unsigned char *s, size_t n, Found found, void *ctx) const {
#if VIRADODE_VECTOR_SEARCH
        if (n < fp_) return;
        const __m128i nib = _mm_set1_epi8(0x0f);
        const __m128i zero = _mm_setzero_si128();
        __m128i lo[kFingerprint], hi[kFingerprint];
        for (size_t j = 0; j < kFingerprint; ++j) {
            lo[j] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lo_[j]));
            hi[j] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi_[j]));
        }
        alignas(16) unsigned char tail[32];
        alignas(16) uint8_t hits[16];
        // Fingerprints begin at positions i .. i+15 of each step; they read
        // up to byte i+18, so the last step works on a zero-padded copy.
        for (size_t i = 0; i + fp_ <= n; i += 16) {
            const unsigned char *p = s + i;
            if (i + 15 + kFingerprint > n) {
                std::memset(tail, 0, sizeof tail);
                std::memcpy(tail, s + i, n - i);
                p = tail;
            }
            __m128i r = _mm_set1_epi8(-1);
            for (size_t j = 0; j < kFingerprint; ++j) {
                __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j));
                __m128i l = _mm_shuffle_epi8(lo[j], _mm_and_si128(c, nib));
                __m128i h = _mm_shuffle_epi8(hi[j], _mm_and_si128(_mm_srli_epi16(c, 4), nib));
                r = _mm_and_si128(r, _mm_and_si128(l, h));
            }
            auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(r, zero))) ^ 0xffffu;
            if (m == 0) continue;
            size_t lanes = n - fp_ + 1 - i;  // fingerprint positions left in the text
            if (lanes < 16) m &= (1u << lanes) - 1;
            _mm_store_si128(reinterpret_cast<__m128i *>(hits), r);
            while (m != 0) {
                unsigned j = static_cast<unsigned>(__builtin_ctz(m));
                m &= m - 1;
                size_t at = i + j;
                for (unsigned bits = hits[j]; bits != 0; bits &= bits - 1) {
                    for (int id : bucket_[__builtin_ctz(bits)]) {
                        size_t off = off_[static_cast<size_t>(id)];
                        const std::string &pat = pats_[static_cast<size_t>(id)];
                        if (at < off || at - off + pat.size() > n) continue;
                        if (std::memcmp(s + at - off, pat.data(), pat.size()) != 0) continue;
                        if (!found(ctx, id)) return;
                    }
                }
            }
        }
#else
        (void)s, (void)n, (void)found, (void)ctx;
#endif
    }

private:
    // How unlikely a byte is in a console message (higher: rarer).
    static int rarity(char c) {
        auto u = static_cast<unsigned char>(c);
        if (std::islower(u) || u == ' ') return 1;
        if (std::isdigit(u)) return 2;
        if (u == ':' || u == '.' || u == ',' || u == '=' || u == '-' || u == '_' || u == '/') return 2;
        return 3;
    }

    static constexpr size_t kFingerprint = 4;
    size_t fp_ = kFingerprint;       // bytes of every fingerprint
    std::vector<std::string> pats_;
    std::vector<size_t> off_;        // per pattern: where its fingerprint begins
    std::vector<int> bucket_[8];     // pattern ids per bucket, ascending
    alignas(16) uint8_t lo_[kFingerprint][16] = {};
    alignas(16) uint8_t hi_[kFingerprint][16] = {};
};

// A bracket expression at e[i] == '[': the index past its ']', 0 if open.
size_t skip_bracket(const std::string &e, size_t i) {
    size_t n = e.size(), j = i + 1;
    if (j < n && e[j] == '^') ++j;
    if (j < n && e[j] == ']') ++j;
    while (j < n && e[j] != ']') {
        if (e[j] == '[' && j + 1 < n && (e[j + 1] == ':' || e[j + 1] == '=' || e[j + 1] == '.')) {
            size_t close = e.find(std::string{e[j + 1], ']'}, j + 2);
            if (close == std::string::npos) return 0;
            j = close + 2;
            continue;
        }
        ++j;
    }
    return j < n ? j + 1 : 0;
}

// A group at e[i] == '(': the index past its ')', 0 if open.
size_t skip_group(const std::string &e, size_t i) {
    size_t n = e.size(), j = i;
    int depth = 0;
    while (j < n) {
        char c = e[j];
        if (c == '\\') {
            j += 2;
        } else if (c == '[') {
            j = skip_bracket(e, j);
            if (j == 0) return 0;
        } else {
            ++j;
            if (c == '(') ++depth;
            else if (c == ')' && --depth == 0) return j;
        }
    }
    return 0;
}

// The required literal of a POSIX extended expression as the key dialect
// translates to: unescaped specials are operators, '^' only leads and '$'
// only ends.  Anything unexpected yields no literal (the expression is then
// always run).  Bytes above 127 end a run: in a multibyte locale a
// repetition applies to a whole character, not to its last byte.
std::string required_literal_ere(const std::string &e) {
    // Of the runs, the one least likely in ordinary text: lower-case letters
    // and spaces are common, capitals, digits and punctuation less so.
    auto score = [](const std::string &r) {
        size_t v = 0;
        for (char ch : r) v += (std::islower(static_cast<unsigned char>(ch)) || ch == ' ') ? 1 : 3;
        return v;
    };
    std::string best, cur;
    auto flush = [&] {
        if (score(cur) > score(best)) best = cur;
        cur.clear();
    };
    auto is_rep = [](char c) { return c == '*' || c == '+' || c == '?' || c == '{'; };
    size_t i = 0, n = e.size();
    if (n > 0 && e[0] == '^') i = 1;
    while (i < n) {
        char c = e[i];
        bool literal = false;
        char lit = 0;
        if (c == '\\') {
            if (i + 1 >= n) return {};
            lit = e[i + 1];
            literal = true;
            i += 2;
        } else if (c == '[') {
            i = skip_bracket(e, i);
            if (i == 0) return {};
        } else if (c == '(') {
            i = skip_group(e, i);
            if (i == 0) return {};
        } else if (c == '$' && i + 1 == n) {
            break;
        } else if (c == '.') {
            ++i;
        } else if (is_rep(c) || c == '|' || c == ')' || c == '^' || c == '$' || c == '}') {
            return {};
        } else {
            lit = c;
            literal = true;
            ++i;
        }
        if (literal && static_cast<unsigned char>(lit) >= 0x80) literal = false;

        bool rep = false, at_least_once = true;
        while (i < n && is_rep(e[i])) {
            rep = true;
            if (e[i] == '{') {
                size_t close = e.find('}', i);
                if (close == std::string::npos) return {};
                if (e[i + 1] == '0') at_least_once = false;
                i = close + 1;
            } else {
                if (e[i] != '+') at_least_once = false;
                ++i;
            }
        }
        if (rep) {
            // One occurrence of a repeated literal still follows what stands
            // before it; what comes after may not follow it directly.
            if (literal && at_least_once) cur.push_back(lit);
            flush();
        } else if (literal) {
            cur.push_back(lit);
        } else {
            flush();
        }
    }
    flush();
    return best;
}

// Lower-casing of ASCII letters only, as strToLower does: the same bytes in
// every locale.
struct AsciiLower {
    int32_t map[256];
    constexpr AsciiLower() : map() {
        for (int b = 0; b < 256; ++b) map[b] = (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b;
    }
};
constexpr AsciiLower kAsciiLower;

// Copy of the lower-cased first 1023 bytes of msg, as strToLower makes it.
size_t lower_window(const char *msg, char *dst) {
    size_t i = 0;
    for (; i < kWindow && msg[i] != '\0'; ++i)
        dst[i] = static_cast<char>(kAsciiLower.map[static_cast<unsigned char>(msg[i])]);
    dst[i] = '\0';
    return i;
}

struct RegexKey {
    void *re;  // null: not a valid expression, never matches
    int lit;   // required literal in the raw automaton, or -1
};

struct Group {
    MatchKind kind;
    char *key;     // the group's first string
    char *cfname;  // its file's name
    int need;      // distinct patterns that must all be seen
    std::vector<void *> res;  // regular-expression groups: compiled, in order; owned

    Group(MatchKind k, char *first, char *name) : kind(k), key(first), cfname(name), need(0) {}
    Group(Group &&o) noexcept
        : kind(o.kind), key(o.key), cfname(o.cfname), need(o.need), res(std::move(o.res)) {
        o.res.clear();
    }
    Group(const Group &) = delete;
    Group &operator=(const Group &) = delete;
    Group &operator=(Group &&) = delete;
    ~Group() {
        for (void *re : res) host().re_free(re);
    }
};

// Per-thread scratch space of a search.  Stamps equal to gen mark what the
// current message has seen; gen only grows, so stale stamps are smaller.
struct Scratch {
    uint32_t gen = 0;
    std::vector<uint32_t> seen_lower, seen_raw, gstamp, gcount;
    std::vector<int> lower_found, raw_found, cand;

    void begin(size_t nlower, size_t nraw, size_t ngroups) {
        if (++gen == 0) {
            std::fill(seen_lower.begin(), seen_lower.end(), 0);
            std::fill(seen_raw.begin(), seen_raw.end(), 0);
            std::fill(gstamp.begin(), gstamp.end(), 0);
            gen = 1;
        }
        if (seen_lower.size() < nlower) seen_lower.resize(nlower, 0);
        if (seen_raw.size() < nraw) seen_raw.resize(nraw, 0);
        if (gstamp.size() < ngroups) {
            gstamp.resize(ngroups, 0);
            gcount.resize(ngroups, 0);
        }
        // Room for every distinct pattern and group, so that nothing grows
        // during a search.
        lower_found.clear();
        lower_found.reserve(nlower);
        raw_found.clear();
        raw_found.reserve(nraw);
        cand.clear();
        cand.reserve(ngroups);
    }
};

thread_local Scratch tl_scratch;

}  // namespace

struct em_keyindex {
    Automaton lower;  // keywords, over the lower-cased window
    Automaton raw;    // required literals, over the whole message
    Skipper lower_skip, raw_skip;  // used instead where the patterns suit
    VectorSearch raw_vec;          // preferred for the literals where it can run
    bool use_lower_skip = false, use_raw_skip = false, use_raw_vec = false;

    char **keywords = nullptr;
    std::vector<int> kw_first;  // per lower pattern: first keyword index with that text
    int kw_empty = INT_MAX;     // first empty keyword (it occurs in every message)

    char **regex_keys = nullptr;
    std::vector<RegexKey> regex;
    bool regex_unfiltered = false;  // some valid expression has no literal: always run

    std::vector<Group> groups;                     // in the order they are tried
    std::vector<std::vector<int>> lower_groups;    // lower pattern -> keyword groups
    std::vector<std::vector<int>> raw_groups;      // raw pattern -> regex groups
    std::vector<int> always;                       // groups that need no pattern, ascending

    ~em_keyindex() {
        for (auto &r : regex) host().re_free(r.re);
    }
};

namespace {

int add_raw_literal(em_keyindex &ix, const char *key) {
    std::string lit = em_regex_required_literal(key);
    return lit.empty() ? -1 : ix.raw.add(lit);
}

// Compile one key: null when it is refused (it never matches, and costs
// only itself).  A key that cannot be compiled for lack of memory throws,
// so that the index is not built and the plain matchers, which compile per
// message, serve the monitor instead of the key staying disabled for good.
void *compile_key(const char *key) {
    errno = 0;
    void *re = host().re_compile(key);
    if (re == nullptr && errno == ENOMEM) throw std::bad_alloc();
    return re;
}

// Compile every expression of a group into res (room reserved, owned by the
// caller's group); false (nothing kept) when one is not valid, which
// disables the group.
bool compile_group(char **keys, std::vector<void *> &res) {
    size_t n = 0;
    while (keys[n] != nullptr) ++n;
    res.reserve(n);
    for (char **k = keys; *k != nullptr; ++k) {
        void *re = compile_key(*k);
        if (re == nullptr) {
            for (void *r : res) host().re_free(r);
            res.clear();
            return false;
        }
        res.push_back(re);  // no reallocation: room reserved
    }
    return true;
}

void build_index(em_keyindex &ix, const uopts_t *uo) {
    ix.keywords = uo->uo_keywords;
    for (int i = 0; i < uo->uo_nkeywords; ++i) {
        const char *k = uo->uo_keywords[i];
        if (k == nullptr) continue;  // never matches
        if (*k == '\0') {
            ix.kw_empty = std::min(ix.kw_empty, i);
            continue;
        }
        size_t id = static_cast<size_t>(ix.lower.add(k));
        if (id >= ix.kw_first.size()) ix.kw_first.resize(id + 1, INT_MAX);
        ix.kw_first[id] = std::min(ix.kw_first[id], i);
    }

    ix.regex_keys = uo->uo_regex_keys;
    ix.regex.reserve(static_cast<size_t>(std::max(uo->uo_nregex_keys, 0)));
    for (int i = 0; i < uo->uo_nregex_keys; ++i) {
        const char *k = uo->uo_regex_keys[i];
        int lit = k != nullptr ? add_raw_literal(ix, k) : -1;
        void *re = k != nullptr ? compile_key(k) : nullptr;
        ix.regex.push_back({re, re != nullptr ? lit : -1});  // room reserved: no throw
        if (re != nullptr && lit < 0) ix.regex_unfiltered = true;
    }

    // Groups in the order of the configuration-file pass.
    std::vector<std::vector<int>> group_pats;
    for (int j = 0; j < uo->uo_ncfkeys; ++j) {
        cfkeys_t *cf = uo->uo_cfkeys[j];
        if (cf == nullptr) continue;
        for (char ***lists : {cf->cf_keywords, cf->cf_regex_keys}) {
            if (lists == nullptr) continue;
            bool regex = lists == cf->cf_regex_keys;
            for (char ***g = lists; *g != nullptr; ++g) {
                char **keys = *g;
                if (keys[0] == nullptr) continue;  // an empty group never matches
                Group grp(regex ? MatchKind::ConfRegex : MatchKind::ConfKeyword, keys[0],
                          cf->cf_name);
                std::vector<int> pats;
                if (regex) {
                    if (!compile_group(keys, grp.res)) continue;
                    for (char **k = keys; *k != nullptr; ++k) {
                        int id = add_raw_literal(ix, *k);
                        if (id >= 0) pats.push_back(id);
                    }
                } else {
                    for (char **k = keys; *k != nullptr; ++k)
                        if (**k != '\0') pats.push_back(ix.lower.add(*k));
                }
                std::sort(pats.begin(), pats.end());
                pats.erase(std::unique(pats.begin(), pats.end()), pats.end());
                grp.need = static_cast<int>(pats.size());
                ix.groups.push_back(std::move(grp));
                // Raw ids are offset so both kinds share one list here.
                if (regex)
                    for (int &p : pats) p = -1 - p;
                group_pats.push_back(std::move(pats));
            }
        }
    }

    ix.lower.build();
    ix.raw.build();
    ix.use_lower_skip = ix.lower.patterns() <= kSkipMaxPatterns && ix.lower_skip.build(ix.lower.texts());
    ix.use_raw_vec = ix.raw_vec.build(ix.raw.texts());
    ix.use_raw_skip = !ix.use_raw_vec && ix.raw.patterns() <= kSkipMaxPatterns && ix.raw_skip.build(ix.raw.texts());
    ix.kw_first.resize(static_cast<size_t>(ix.lower.patterns()), INT_MAX);
    ix.lower_groups.resize(static_cast<size_t>(ix.lower.patterns()));
    ix.raw_groups.resize(static_cast<size_t>(ix.raw.patterns()));
    for (size_t g = 0; g < ix.groups.size(); ++g) {
        if (group_pats[g].empty()) ix.always.push_back(static_cast<int>(g));
        for (int p : group_pats[g]) {
            if (p >= 0) ix.lower_groups[static_cast<size_t>(p)].push_back(static_cast<int>(g));
            else ix.raw_groups[static_cast<size_t>(-1 - p)].push_back(static_cast<int>(g));
        }
    }
}

bool all_match(const std::vector<void *> &res, const char *msg) {
    for (void *re : res)
        if (!host().re_match(re, msg)) return false;
    return true;
}

}  // namespace

std::string em_regex_required_literal(const char *key) {
    std::string ere;
    if (key == nullptr || !regdialect::to_posix_ere(key, ere)) return {};
    return required_literal_ere(ere);
}

em_keyindex *em_keyindex_build(const uopts_t *uo) {
    em_keyindex *ix = new (std::nothrow) em_keyindex;
    if (ix == nullptr) return nullptr;
    try {
        build_index(*ix, uo);
    } catch (const std::bad_alloc &) {
        delete ix;
        return nullptr;
    }
    return ix;
}

void em_keyindex_free(em_keyindex *ix) { delete ix; }

const char *em_keyindex_literal_search(const em_keyindex *ix) {
    if (ix->raw.patterns() == 0) return "none";
    if (ix->use_raw_vec) return "vector";
    return ix->use_raw_skip ? "skip" : "automaton";
}

bool em_keyindex_find(const em_keyindex *ix, const char *msg, KeyMatch &out) {
    out = KeyMatch{};
    if (msg == nullptr) return true;  // nothing matches a missing message
    Scratch &sc = tl_scratch;
    try {
        sc.begin(static_cast<size_t>(ix->lower.patterns()), static_cast<size_t>(ix->raw.patterns()),
                 ix->groups.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    const uint32_t gen = sc.gen;

    // Keywords, and the keys of keyword groups, in one pass over the window.
    int best = ix->kw_empty;
    auto on_keyword = [&](int id) {
        if (sc.seen_lower[id] == gen) return true;
        sc.seen_lower[id] = gen;
        sc.lower_found.push_back(id);
        best = std::min(best, ix->kw_first[id]);
        return best != 0;  // nothing can come before the first keyword
    };
    if (ix->lower.patterns() > 0) {
        if (ix->use_lower_skip) {
            // Read through the lower-casing table instead of copying.
            ix->lower_skip.scan(reinterpret_cast<const unsigned char *>(msg), strnlen(msg, kWindow),
                                kAsciiLower.map, on_keyword);
        } else {
            char lower[kWindow + 1];
            size_t n = lower_window(msg, lower);
            ix->lower.scan(reinterpret_cast<const unsigned char *>(lower), n, on_keyword);
        }
    }
    if (best != INT_MAX) {
        out.kind = MatchKind::Keyword;
        out.key = ix->keywords[best];
        return true;
    }

    // The literals the expressions require, in one pass over the message.
    if (ix->raw.patterns() > 0) {
        auto on_literal = [&](int id) {
            if (sc.seen_raw[id] != gen) {
                sc.seen_raw[id] = gen;
                sc.raw_found.push_back(id);
            }
            return true;
        };
        const auto *text = reinterpret_cast<const unsigned char *>(msg);
        const size_t len = std::strlen(msg);
        if (ix->use_raw_vec) {
            ix->raw_vec.scan(
                text, len, [](void *ctx, int id) { return (*static_cast<decltype(on_literal) *>(ctx))(id); },
                &on_literal);
        } else if (ix->use_raw_skip) {
            ix->raw_skip.scan(text, len, nullptr, on_literal);
        } else {
            ix->raw.scan(text, len, on_literal);
        }
    }
    // Without any required literal seen, only unfiltered expressions can
    // match; most messages stop here.
    const size_t nregex = sc.raw_found.empty() && !ix->regex_unfiltered ? 0 : ix->regex.size();
    for (size_t i = 0; i < nregex; ++i) {
        const RegexKey &r = ix->regex[i];
        if (r.re == nullptr) continue;
        if (r.lit >= 0 && sc.seen_raw[static_cast<size_t>(r.lit)] != gen) continue;
        if (host().re_match(r.re, msg)) {
            out.kind = MatchKind::Regex;
            out.key = ix->regex_keys[i];
            return true;
        }
    }

    if (ix->groups.empty()) return true;
    // Groups whose every pattern was seen, then tried in order with those
    // that need none.
    auto bump = [&](int g) {
        size_t gi = static_cast<size_t>(g);
        if (sc.gstamp[gi] != gen) {
            sc.gstamp[gi] = gen;
            sc.gcount[gi] = 0;
        }
        if (++sc.gcount[gi] == static_cast<uint32_t>(ix->groups[gi].need)) sc.cand.push_back(g);
    };
    for (int id : sc.lower_found)
        for (int g : ix->lower_groups[static_cast<size_t>(id)]) bump(g);
    for (int id : sc.raw_found)
        for (int g : ix->raw_groups[static_cast<size_t>(id)]) bump(g);
    std::sort(sc.cand.begin(), sc.cand.end());
    auto a = sc.cand.begin();
    auto b = ix->always.begin();
    while (a != sc.cand.end() || b != ix->always.end()) {
        int g;
        if (b == ix->always.end() || (a != sc.cand.end() && *a < *b)) g = *a++;
        else g = *b++;
        const Group &grp = ix->groups[static_cast<size_t>(g)];
        if (grp.kind == MatchKind::ConfRegex && !all_match(grp.res, msg)) continue;
        out.kind = grp.kind;
        out.key = grp.key;
        out.cfname = grp.cfname;
        return true;
    }
    return true;
}
