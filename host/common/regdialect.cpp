// Keys in the regcmp dialect, run as POSIX extended expressions.
//
// The translation walks the key once.  Every atom of the key (a character,
// '.', a bracket expression, a group) is written out in the extended syntax,
// and the position where it begins in the output is kept, so that a
// repetition can be applied to it:
//
//   c          an ordinary character; escaped when the extended syntax gives
//              it a meaning the dialect does not (| ? { } + and the like)
//   \n         a newline
//   \c         the character c itself
//   .          any character
//   [...]      a bracket expression as ed reads it: ^ first negates, ] first
//              (after the ^) is a member, - between two members is a range
//              of byte values and a member first or last, '\' and '[' are
//              members like any other.  [:name:] is one of the character
//              classes of the C locale, [.c.] and [=c=] the one byte c;
//              a '[' that begins none of these well formed is a member
//              ([[:] holds '[' and ':').  The set is written out as bytes
//              and ranges of bytes, so it means the same in every locale.
//   ^          anchor, as the key's first character only; literal elsewhere
//   $          anchor, as the key's last character only; literal elsewhere
//   ( ... )    group; ( ... )$n with n a digit numbers the group's match for
//              the caller, which changes nothing in what matches: $n is
//              dropped
//   * + {m} {m,} {m,u}
//              repetition of the atom before; with no atom before (first in
//              the key, after the leading ^, right after '(') the character
//              is literal, as '*' is in ed.  A '{' that does not open a
//              well-formed interval is literal; a well-formed interval with
//              m > u or a count above 255 makes the key invalid.  An atom
//              repeated twice (a*{2}) is grouped first, so each repetition
//              applies to what stands before it.
//
// Invalid keys: unbalanced parentheses, an unclosed bracket expression, a
// range whose end comes before its start, an unknown class, a bad interval,
// a backslash at the very end, and keys beyond the size or nesting bound.
#include "regdialect.h"

#include <locale.h>
#include <regex.h>

#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace regdialect {

namespace {

// The C locale, in which every expression is compiled and run: one byte is
// one character, ranges are byte values.
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Switches the calling thread to the C locale for its lifetime.
class InCLocale {
public:
    InCLocale() : old_(c_locale() != nullptr ? uselocale(c_locale()) : nullptr) {}
    ~InCLocale() {
        if (old_ != nullptr) uselocale(old_);
    }
    InCLocale(const InCLocale &) = delete;
    InCLocale &operator=(const InCLocale &) = delete;

private:
    locale_t old_;
};

// Characters that the extended syntax treats specially.
bool ere_special(char c) { return c != '\0' && std::strchr("\\.[]()*+?{}|^$", c) != nullptr; }

void put_literal(std::string &out, char c) {
    if (ere_special(c)) out.push_back('\\');
    out.push_back(c);
}

// What a closure (* +) multiplies the size of what it repeats by: the
// expression compiler's work on the empty paths of nested and repeated
// closures grows far faster than their text.
constexpr uint64_t kClosureFactor = 16;

uint64_t capped_mul(uint64_t a, uint64_t b) {
    constexpr uint64_t kCap = uint64_t{1} << 32;  // far above any bound
    return (a >= kCap || b >= kCap || a * b >= kCap) ? kCap : a * b;
}

using ByteSet = std::bitset<256>;

// The classes of the C locale, by name.
bool add_class(const char *name, size_t len, ByteSet &set) {
    static const struct {
        const char *name;
        int (*test)(int);
    } classes[] = {
        {"alpha", isalpha}, {"upper", isupper}, {"lower", islower}, {"digit", isdigit},
        {"xdigit", isxdigit}, {"alnum", isalnum}, {"space", isspace}, {"punct", ispunct},
        {"print", isprint}, {"graph", isgraph}, {"cntrl", iscntrl}, {"blank", isblank},
    };
    InCLocale in_c;  // the classes as the C locale has them
    for (const auto &c : classes) {
        if (std::strlen(c.name) != len || std::strncmp(c.name, name, len) != 0) continue;
        for (int b = 1; b < 256; ++b)  // the C locale classifies ASCII only
            if (c.test(b)) set.set(static_cast<size_t>(b));
        return true;
    }
    return false;
}

// A well-formed [:name:] (letters), [.c.] or [=c=] at key[j] == '[': its
// length, or 0 when the '[' is an ordinary member.
size_t special_member(const char *key, size_t j) {
    char kind = key[j + 1];
    if (kind == ':') {
        size_t k = j + 2;
        while ((key[k] | 0x20) >= 'a' && (key[k] | 0x20) <= 'z') ++k;
        return k > j + 2 && key[k] == ':' && key[k + 1] == ']' ? k + 2 - j : 0;
    }
    if (kind == '.' || kind == '=')
        return key[j + 2] != '\0' && key[j + 3] == kind && key[j + 4] == ']' ? 5 : 0;
    return 0;
}

// Write a set of bytes as an extended bracket expression (or a plain
// character when it holds one byte), with the members that are special
// inside brackets placed where they are taken literally: ']' first, '['
// where no '.', ':' or '=' follows it, '^' not first, '-' last.
void put_set(std::string &out, const ByteSet &set, bool negated) {
    if (!negated && set.count() == 1) {
        for (int b = 1; b < 256; ++b)
            if (set.test(static_cast<size_t>(b))) put_literal(out, static_cast<char>(b));
        return;
    }
    out.push_back('[');
    if (negated) out.push_back('^');
    const size_t list_start = out.size();
    if (set.test(']')) out.push_back(']');
    auto plain = [&](int b) { return b != ']' && b != '[' && b != '^' && b != '-' && set.test(static_cast<size_t>(b)); };
    for (int b = 1; b < 256;) {
        if (!plain(b)) {
            ++b;
            continue;
        }
        int e = b;
        while (e + 1 < 256 && plain(e + 1)) ++e;
        out.push_back(static_cast<char>(b));
        if (e - b >= 2) out.push_back('-');
        if (e > b) out.push_back(static_cast<char>(e));
        b = e + 1;
    }
    if (set.test('[')) out.push_back('[');
    if (set.test('^')) {
        if (out.size() == list_start && !negated) {
            // '^' would open the list: put '-' before it, or write it alone.
            if (set.test('-')) {
                out += "-^]";
                return;
            }
            out.resize(list_start - 1);
            out += "\\^";
            return;
        }
        out.push_back('^');
    }
    if (set.test('-')) out.push_back('-');
    out.push_back(']');
}

// A bracket expression at key[i] == '['.  Writes it out and returns the
// index just past its closing ']', or 0 (reason set) when it is not valid.
size_t translate_bracket(const char *key, size_t i, std::string &out, const char *&reason) {
    size_t j = i + 1;
    bool negated = false;
    if (key[j] == '^') {
        negated = true;
        ++j;
    }
    ByteSet set;
    bool first = true;
    // One member at key[j]: a byte (>= 0) or a class (-1, added to set).
    auto member = [&](size_t &k, int &byte) -> bool {
        if (key[k] == '[') {
            size_t n = special_member(key, k);
            if (n != 0) {
                if (key[k + 1] == ':') {
                    if (!add_class(key + k + 2, n - 4, set)) {
                        reason = "unknown character class";
                        return false;
                    }
                    byte = -1;
                } else {
                    byte = static_cast<unsigned char>(key[k + 2]);
                }
                k += n;
                return true;
            }
        }
        byte = static_cast<unsigned char>(key[k]);
        ++k;
        return true;
    };
    for (;;) {
        if (key[j] == '\0') {
            reason = "unclosed bracket expression";
            return 0;
        }
        if (key[j] == ']' && !first) break;
        first = false;
        int lo = 0;
        if (!member(j, lo)) return 0;
        if (key[j] == '-' && key[j + 1] != ']' && key[j + 1] != '\0' && lo >= 0) {
            size_t k = j + 1;
            int hi = 0;
            if (!member(k, hi)) return 0;
            if (hi < 0) {
                reason = "a character class cannot end a range";
                return 0;
            }
            if (hi < lo) {
                reason = "range out of order in bracket expression";
                return 0;
            }
            for (int b = lo; b <= hi; ++b) set.set(static_cast<size_t>(b));
            j = k;
        } else if (lo >= 0) {
            set.set(static_cast<size_t>(lo));
        }
    }
    set.reset(0);
    if (set.none()) {
        reason = "empty bracket expression";
        return 0;
    }
    put_set(out, set, negated);
    return j + 1;
}

// Parse "{m}", "{m,}" or "{m,u}" at key[i] == '{'.  1: well formed (end is
// the index past '}', m and u filled, u < 0 for no upper bound); 0: not an
// interval at all (the '{' is literal); -1: an interval that is not valid.
int parse_interval(const char *key, size_t i, size_t &end, long &m, long &u) {
    size_t j = i + 1;
    auto number = [&](long &v) {
        if (key[j] < '0' || key[j] > '9') return false;
        v = 0;
        while (key[j] >= '0' && key[j] <= '9') {
            if (v <= static_cast<long>(kMaxCount)) v = v * 10 + (key[j] - '0');
            ++j;
        }
        return true;
    };
    if (!number(m)) return 0;
    u = m;
    if (key[j] == ',') {
        ++j;
        u = -1;
        if (key[j] != '}' && !number(u)) return 0;
    }
    if (key[j] != '}') return 0;
    end = j + 1;
    if (m > static_cast<long>(kMaxCount) || u > static_cast<long>(kMaxCount)) return -1;
    if (u >= 0 && u < m) return -1;
    return 1;
}

// An open group: where its '(' stands in the output, the expanded size of
// the atoms it holds so far and the deepest nesting inside it.
struct Frame {
    size_t out_pos;
    uint64_t size;
    unsigned depth;
};

bool translate(const char *key, std::string &out, const char *&reason) {
    out.clear();
    const size_t len = std::strlen(key);
    out.reserve(len + len / 2 + 2);

    std::vector<Frame> frames{{0, 0, 0}};  // the key itself, then open groups
    bool have_atom = false;    // an atom stands before, to be repeated
    bool repeated = false;     // that atom already carries a repetition
    size_t atom_start = 0;     // where that atom begins in out
    uint64_t atom_size = 0;    // its expanded size
    unsigned atom_depth = 0;   // the groups it consists of, nested

    auto too_big = [&](uint64_t v) {
        if (v <= kMaxExpandedSize) return false;
        reason = "expanded size above the limit";
        return true;
    };
    auto too_deep = [&](unsigned d) {
        if (d <= kMaxNesting) return false;
        reason = "groups nested too deep";
        return true;
    };
    // The atom before is complete: add it to its group.
    auto commit = [&]() {
        if (!have_atom) return true;
        Frame &f = frames.back();
        f.size += atom_size;
        if (atom_depth > f.depth) f.depth = atom_depth;
        have_atom = false;
        return !too_big(f.size);
    };
    auto begin_atom = [&]() {
        if (!commit()) return false;
        atom_start = out.size();
        atom_size = 1;
        atom_depth = 0;
        have_atom = true;
        repeated = false;
        return true;
    };
    // Apply a repetition (already in ERE form) to the atom before.
    auto repeat = [&](const std::string &op, uint64_t factor) {
        if (repeated) {
            out.insert(atom_start, 1, '(');
            out.push_back(')');
            ++atom_depth;
            if (too_deep(atom_depth + static_cast<unsigned>(frames.size()) - 1)) return false;
        }
        out += op;
        repeated = true;
        atom_size = capped_mul(atom_size, factor);
        return !too_big(atom_size + frames.back().size);
    };

    size_t i = 0;
    if (key[0] == '^') {
        out.push_back('^');
        i = 1;
    }
    while (i < len) {
        char c = key[i];
        switch (c) {
        case '\\':
            if (i + 1 >= len) {
                reason = "backslash at the end of the key";
                return false;
            }
            if (!begin_atom()) return false;
            if (key[i + 1] == 'n') out.push_back('\n');
            else put_literal(out, key[i + 1]);
            i += 2;
            break;
        case '.':
            if (!begin_atom()) return false;
            out.push_back('.');
            ++i;
            break;
        case '[': {
            if (!begin_atom()) return false;
            size_t next = translate_bracket(key, i, out, reason);
            if (next == 0) return false;
            i = next;
            break;
        }
        case '$':
            if (i + 1 == len) {
                out.push_back('$');
            } else {
                if (!begin_atom()) return false;
                put_literal(out, '$');
            }
            ++i;
            break;
        case '(':
            if (!commit()) return false;
            frames.push_back({out.size(), 0, 0});
            if (too_deep(static_cast<unsigned>(frames.size()) - 1)) return false;
            out.push_back('(');
            ++i;
            break;
        case ')': {
            if (frames.size() == 1) {
                reason = "unbalanced parenthesis";
                return false;
            }
            if (!commit()) return false;
            Frame f = frames.back();
            frames.pop_back();
            out.push_back(')');
            atom_start = f.out_pos;
            atom_size = f.size > 0 ? f.size : 1;
            atom_depth = f.depth + 1;
            have_atom = true;
            repeated = false;
            ++i;
            // ( ... )$n: the number only names the group's match.
            if (key[i] == '$' && key[i + 1] >= '0' && key[i + 1] <= '9') i += 2;
            break;
        }
        case '*':
        case '+':
            if (!have_atom) {
                if (!begin_atom()) return false;
                put_literal(out, c);
            } else if (!repeat(std::string(1, c), kClosureFactor)) {
                return false;
            }
            ++i;
            break;
        case '{': {
            size_t end = 0;
            long m = 0, u = 0;
            int kind = parse_interval(key, i, end, m, u);
            if (kind < 0 && have_atom) {
                reason = "invalid repetition count";
                return false;
            }
            if (kind <= 0 || !have_atom) {
                if (!begin_atom()) return false;
                put_literal(out, '{');
                ++i;
                break;
            }
            std::string op(1, '{');
            op.append(std::to_string(m));
            if (u != m) {
                op.push_back(',');
                if (u >= 0) op.append(std::to_string(u));
            }
            op.push_back('}');
            // Optional copies weigh double, an unbounded tail as a closure.
            uint64_t factor = u < 0 ? static_cast<uint64_t>(m) + kClosureFactor
                                    : static_cast<uint64_t>(m) + 2 * static_cast<uint64_t>(u - m);
            if (!repeat(op, factor > 0 ? factor : 1)) return false;
            i = end;
            break;
        }
        default:
            if (!begin_atom()) return false;
            put_literal(out, c);
            ++i;
            break;
        }
    }
    if (frames.size() != 1) {
        reason = "unbalanced parenthesis";
        return false;
    }
    return commit();
}

void put_reason(char *buf, size_t size, const char *text) {
    if (buf != nullptr && size > 0) std::snprintf(buf, size, "%s", text);
}

// Compile an extended expression in the C locale: 0, or regcomp's code.
int compile_ere(regex_t *re, const std::string &ere) {
    InCLocale c;
    return regcomp(re, ere.c_str(), REG_EXTENDED | REG_NOSUB);
}

}  // namespace

std::vector<std::string> surprises(const char *key) {
    static const struct {
        char c;
        const char *write;
    } kEscapes[] = {
        {'w', "write [A-Za-z0-9_]"},
        {'W', "write [^A-Za-z0-9_]"},
        {'s', "write [[:space:]]"},
        {'S', "write [^[:space:]]"},
        {'d', "write [0-9]"},
        {'D', "write [^0-9]"},
        {'b', "there are no word boundaries: leave it out, or write the character that stands there, "
              "e.g. [^A-Za-z0-9_]"},
        {'B', "there are no word boundaries: write the key without it"},
        {'<', "there are no word boundaries: leave it out, or write the character that stands there, "
              "e.g. [^A-Za-z0-9_]"},
        {'>', "there are no word boundaries: leave it out, or write the character that stands there, "
              "e.g. [^A-Za-z0-9_]"},
        {'t', "write the tab character itself"},
    };
    std::vector<std::string> out;
    auto say = [&](const std::string &text) {
        for (const std::string &t : out)
            if (t == text) return;
        out.push_back(text);
    };
    std::string scratch;
    const char *reason = nullptr;
    for (size_t i = 0; key[i] != '\0';) {
        char c = key[i];
        if (c == '[') {
            size_t end = translate_bracket(key, i, scratch, reason);
            if (end == 0) break;  // not valid: refused on its own
            i = end;
            continue;
        }
        if (c == '\\') {
            char e = key[i + 1];
            if (e == '\0') break;
            if (e == '|')
                say("'\\|' matches '|' here, the dialect has no alternation: write each alternative as a key of its "
                    "own (two keys 'A' and 'B' for 'A\\|B')");
            for (const auto &x : kEscapes)
                if (e == x.c)
                    say(std::string("'\\") + e + "' matches '" + e + "' here: " + x.write);
            i += 2;
            continue;
        }
        if (c == '|')
            say("'|' matches itself here, the dialect has no alternation: write each alternative as a key of its "
                "own (two keys 'A' and 'B' for '(A|B)')");
        else if (c == '?')
            say("'?' matches itself here: write {0,1} after what is optional (ab{0,1}c), or two keys, one with it "
                "and one without");
        else if (c == '{' && key[i + 1] == ',')
            say("'{,' matches itself here: write {0,n} for at most n");
        ++i;
    }
    return out;
}

bool to_posix_ere(const char *key, std::string &out, const char **reason) {
    const char *why = "no key";
    bool ok = key != nullptr && translate(key, out, why);
    if (!ok && reason != nullptr) *reason = why;
    return ok;
}

Check check_key(const char *key, char *reason, size_t size) {
    try {
        std::string ere;
        const char *why = nullptr;
        if (!to_posix_ere(key, ere, &why)) {
            put_reason(reason, size, why);
            return Check::Refused;
        }
        regex_t re;
        int rc = compile_ere(&re, ere);
        if (rc == REG_ESPACE) return Check::NoMemory;
        if (rc != 0) {
            if (reason != nullptr && size > 0) regerror(rc, &re, reason, size);
            return Check::Refused;
        }
        regfree(&re);
        return Check::Ok;
    } catch (const std::bad_alloc &) {
        return Check::NoMemory;
    }
}

void *compile(const char *key) {
    try {
        std::string ere;
        if (!to_posix_ere(key, ere)) {
            errno = EINVAL;
            return nullptr;
        }
        auto *re = new regex_t;
        int rc = compile_ere(re, ere);
        if (rc != 0) {
            delete re;
            errno = rc == REG_ESPACE ? ENOMEM : EINVAL;
            return nullptr;
        }
        return re;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
}

int match(const void *compiled, const char *subject) {
    if (compiled == nullptr || subject == nullptr) return 0;
    InCLocale c;
    return regexec(static_cast<const regex_t *>(compiled), subject, 0, nullptr, 0) == 0;
}

void release(void *compiled) {
    if (compiled == nullptr) return;
    auto *re = static_cast<regex_t *>(compiled);
    regfree(re);
    delete re;
}

}  // namespace regdialect
