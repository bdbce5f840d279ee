// Translation of POSIX extended expressions (the form the key dialect is
// translated to) into the matching engine's pattern syntax, and the
// literals an expression's every match must hold, which the index looks
// for in place of the expression.
#include "errmon_ere.h"

#include <cstdint>
#include <cstring>

namespace {

// A character whose escape in an extended expression is that character
// (other escapes are extensions: word classes, back-references).
bool escapes_to_itself(char c) { return c != '\0' && std::strchr("\\.[]()*+?{}|^$", c) != nullptr; }

}  // namespace

// Letters, digits and the space go out as they are, every other byte as \x and two hex digits, so
// '-' (0x2d) becomes \x2d. Escaping that much lets the same routine serve inside a bracket
// expression, where a raw '-', ']' or '^' would be read as syntax. The parameter is unsigned so
// that c >> 4 stays within 0..15 for bytes above 0x7f.
void em_engine_put_byte(std::string &out, unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ') {
        out.push_back(static_cast<char>(c));
        return;
    }
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
}

namespace {

// A set of bytes, the members of a bracket expression.
struct ByteSet {
    // One bit for each of the 256 byte values: c >> 6 picks the word, c & 63 the bit, so 'a' (97)
    // is bit 33 of w[1]. Arguments must be below 256, since nothing here checks them.
    uint64_t w[4] = {0, 0, 0, 0};
    void add(unsigned c) { w[c >> 6] |= uint64_t{1} << (c & 63); }
    void add_range(unsigned a, unsigned b) {
        for (unsigned c = a; c <= b; ++c) add(c);
    }
    bool has(unsigned c) const { return (w[c >> 6] >> (c & 63)) & 1; }
};

// The byte classes of the C locale.
bool add_class(ByteSet &s, const std::string &name) {
    // The scan stops at 127, so bytes from 128 up belong to no class; they get into a bracket
    // expression only when listed, covered by a range, or let in by negation.
    auto each = [&](auto pred) {
        for (unsigned c = 0; c < 128; ++c)
            if (pred(c)) s.add(c);
    };
    auto upper = [](unsigned c) { return c >= 'A' && c <= 'Z'; };
    auto lower = [](unsigned c) { return c >= 'a' && c <= 'z'; };
    auto digit = [](unsigned c) { return c >= '0' && c <= '9'; };
    auto alpha = [&](unsigned c) { return upper(c) || lower(c); };
    auto print = [](unsigned c) { return c >= 0x20 && c < 0x7f; };
    // Names are compared exactly; an unknown one adds nothing and returns false, which makes
    // bracket() refuse the whole expression.
    if (name == "upper") each(upper);
    else if (name == "lower") each(lower);
    else if (name == "digit") each(digit);
    else if (name == "alpha") each(alpha);
    else if (name == "alnum") each([&](unsigned c) { return alpha(c) || digit(c); });
    else if (name == "xdigit")
        each([&](unsigned c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
    else if (name == "space") each([](unsigned c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
    else if (name == "blank") each([](unsigned c) { return c == ' ' || c == '\t'; });
    else if (name == "cntrl") each([](unsigned c) { return c < 0x20 || c == 0x7f; });
    else if (name == "print") each(print);
    else if (name == "graph") each([&](unsigned c) { return print(c) && c != ' '; });
    else if (name == "punct")
        each([&](unsigned c) { return print(c) && c != ' ' && !alpha(c) && !digit(c); });
    else return false;
    return true;
}

// Recursive descent over s_, writing the pattern as it reads: alternation() calls sequence(),
// which handles one atom at a time and lets quantifiers() add its repetitions. i_ is the next byte
// to read and moves only forward. Any false return abandons the translation and leaves a partial
// pattern in out_.
class EreTranslator {
public:
    // Both strings are held by reference and run() clears out first, so s and out must be
    // different strings that outlive the translator.
    EreTranslator(const std::string &s, std::string &out, bool relax) : s_(s), out_(out), relax_(relax) {}
    bool run() {
        out_.clear();
        if (!alternation()) return false;
        // A ')' with no open group ends the outermost sequence early; the unread rest then makes
        // this false.
        return i_ == s_.size();
    }

private:
    // NUL stands for the end, so a test such as peek() != ')' also fails on an unclosed group
    // without a separate check.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool at_end() const { return i_ >= s_.size(); }

    bool alternation() {
        if (!sequence()) return false;
        while (!at_end() && peek() == '|') {
            ++i_;
            out_.push_back('|');
            if (!sequence()) return false;
        }
        return true;
    }

    // Stops at '|', ')' or the end without consuming it, leaving the caller to decide whether it
    // belongs there. An empty sequence is accepted, so "a|" becomes "a|".
    bool sequence() {
        while (!at_end() && peek() != '|' && peek() != ')') {
            // Where this atom's output begins; quantifiers() needs it to wrap the atom in a group
            // later.
            size_t start = out_.size();
            bool repeatable = true;
            char c = s_[i_];
            switch (c) {
            case '(':
                ++i_;
                out_ += "(?:";
                // The depth limit bounds the recursion: 64 nested groups are translated, a 65th is
                // refused.
                if (++depth_ > 64 || !alternation() || peek() != ')') return false;
                --depth_;
                ++i_;
                out_.push_back(')');
                break;
            case '[':
                if (!bracket()) return false;
                break;
            case '.':
                ++i_;
                out_.push_back('.');
                break;
            case '^':
            case '$':
                ++i_;
                out_.push_back(c);
                // An anchor cannot be repeated, so "^*" is refused by quantifiers().
                repeatable = false;
                break;
            case '\\': {
                if (i_ + 1 >= s_.size()) return false;
                char d = s_[i_ + 1];
                if (!escapes_to_itself(d)) return false;  // an extension: left alone
                em_engine_put_byte(out_, static_cast<unsigned char>(d));
                i_ += 2;
                break;
            }
            case '*':
            case '+':
            case '?':
            case '{':
                return false;  // a repetition of nothing
            default:
                em_engine_put_byte(out_, static_cast<unsigned char>(c));
                ++i_;
                break;
            }
            if (!quantifiers(start, repeatable)) return false;
        }
        return true;
    }

    // Repetitions after the atom that begins at out_[start]; a repeated
    // repetition applies to the repeated atom as a whole.
    bool quantifiers(size_t start, bool repeatable) {
        int count = 0;
        while (!at_end() && std::strchr("*+?{", peek()) != nullptr) {
            if (!repeatable) return false;
            std::string q;
            char c = s_[i_];
            if (c == '{') {
                size_t j = i_ + 1;
                // Reads a decimal count at j, failing when no digit is there, so "{,3}" is
                // refused. The test against 1000 runs after each digit and thus also keeps v from
                // overflowing on a long row of digits.
                auto number = [&](long &v) {
                    if (j >= s_.size() || s_[j] < '0' || s_[j] > '9') return false;
                    v = 0;
                    while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
                        v = v * 10 + (s_[j] - '0');
                        if (v > 1000) return false;
                        ++j;
                    }
                    return true;
                };
                long m = 0, u = 0;
                if (!number(m)) return false;
                q = "{" + std::to_string(m);
                if (j < s_.size() && s_[j] == ',') {
                    ++j;
                    q.push_back(',');
                    if (j < s_.size() && s_[j] != '}') {
                        // An upper bound below the lower one, as in "{3,2}", is refused.
                        if (!number(u) || u < m) return false;
                        q += std::to_string(u);
                    }
                }
                if (j >= s_.size() || s_[j] != '}') return false;
                q.push_back('}');
                i_ = j + 1;
                // Relaxed: any count, at least one when the count asks for
                // one, so that the pattern still matches wherever the
                // expression does.
                if (relax_) q = m > 0 ? "+" : "*";
            } else {
                q.assign(1, c);
                ++i_;
            }
            // From the second repetition on, what is written so far is grouped first: "a+?" gives
            // "a+", then "(?:a+)?". Written side by side, the two signs would be one lazy
            // repetition in a Perl-style syntax.
            if (count++ > 0) {
                out_.insert(start, "(?:");
                out_.push_back(')');
            }
            out_ += q;
        }
        return true;
    }

    // A bracket expression at s_[i_] == '[' as an explicit set of bytes.
    // Newline is left out: the engine runs on lines, which never hold one.
    bool bracket() {
        // Parsing works on j, and i_ moves only once the closing ']' is found. A backslash gets no
        // special treatment, as it is an ordinary member in a POSIX bracket expression.
        size_t j = i_ + 1;
        bool neg = false;
        if (j < s_.size() && s_[j] == '^') {
            neg = true;
            ++j;
        }
        ByteSet set;
        bool first = true;
        for (;;) {
            if (j >= s_.size()) return false;
            unsigned char c = static_cast<unsigned char>(s_[j]);
            // A ']' in first place, also after '^', is a member: "[]a]" holds ']' and 'a'.
            if (c == ']' && !first) break;
            first = false;
            if (c == '[' && j + 1 < s_.size() && std::strchr(":=.", s_[j + 1]) != nullptr) {
                char kind = s_[j + 1];
                size_t k = j + 2;
                while (k + 1 < s_.size() && !(s_[k] == kind && s_[k + 1] == ']')) ++k;
                if (k + 1 >= s_.size()) return false;
                std::string name = s_.substr(j + 2, k - j - 2);
                j = k + 2;
                if (kind == ':') {
                    if (!add_class(set, name)) return false;
                } else {
                    // A one-byte collating element or equivalence class is
                    // that byte; it may not start a range here.
                    if (name.size() != 1) return false;
                    if (j + 1 < s_.size() && s_[j] == '-' && s_[j + 1] != ']') return false;
                    set.add(static_cast<unsigned char>(name[0]));
                }
                continue;
            }
            // A '-' right before the closing ']' makes no range, so "[a-]" holds 'a' and '-'.
            if (j + 2 < s_.size() && s_[j + 1] == '-' && s_[j + 2] != ']') {
                unsigned char d = static_cast<unsigned char>(s_[j + 2]);
                // A range that ends in '[' might be ending in a collating element such as "[.z.]",
                // so it is refused, as is a reversed range.
                if (d == '[' || d < c) return false;
                set.add_range(c, d);
                j += 3;
                continue;
            }
            set.add(c);
            ++j;
        }
        i_ = j + 1;
        std::string body;
        int members = 0;
        // Writes the members as maximal runs, applying the negation here so that the result needs
        // no '^'. "[^a-z]" gives \x01-\x09, \x0b-\x60 and \x7b-\xff: the newline splits the first
        // run, and NUL is never a member.
        for (unsigned c = 1; c < 256; ++c) {
            bool in = set.has(c) != neg;
            if (!in || c == '\n') continue;
            unsigned d = c;
            while (d + 1 < 256 && (set.has(d + 1) != neg) && d + 1 != '\n') ++d;
            em_engine_put_byte(body, static_cast<unsigned char>(c));
            if (d > c) {
                body.push_back('-');
                em_engine_put_byte(body, static_cast<unsigned char>(d));
            }
            members += static_cast<int>(d - c + 1);
            c = d;
        }
        // With nothing left, as for a set of newline alone, the output would be "[]", which is no
        // valid set; the expression is refused instead.
        if (members == 0) return false;
        out_ += "[" + body + "]";
        return true;
    }

    const std::string &s_;
    std::string &out_;
    bool relax_;
    size_t i_ = 0;
    int depth_ = 0;
};

// Skip a group s[i] == '(' or a bracket expression s[i] == '['; the index
// past it, or npos when it is not closed.
size_t skip_atom(const std::string &s, size_t i) {
    if (s[i] == '[') {
        size_t j = i + 1;
        if (j < s.size() && s[j] == '^') ++j;
        // A leading ']' is a member here too, in step with bracket().
        if (j < s.size() && s[j] == ']') ++j;
        while (j < s.size() && s[j] != ']') {
            if (s[j] == '[' && j + 1 < s.size() && std::strchr(":=.", s[j + 1]) != nullptr) {
                char kind = s[j + 1];
                size_t k = s.find(std::string(1, kind) + "]", j + 2);
                if (k == std::string::npos) return std::string::npos;
                j = k + 2;
            } else {
                ++j;
            }
        }
        return j < s.size() ? j + 1 : std::string::npos;
    }
    int depth = 0;
    for (size_t j = i; j < s.size(); ++j) {
        // The escaped byte is passed over, so "\(" and "\)" do not change the depth.
        if (s[j] == '\\') ++j;
        else if (s[j] == '[') {
            // Brackets are skipped whole because a parenthesis inside one is a plain member: in
            // "(a[)]b)c" the group ends at index 6 and 7 is returned. The step back below offsets
            // the loop's own ++j.
            j = skip_atom(s, j);
            if (j == std::string::npos) return j;
            --j;
        } else if (s[j] == '(') ++depth;
        else if (s[j] == ')' && --depth == 0) return j + 1;
    }
    return std::string::npos;
}

}  // namespace

// Collects runs of adjacent literal characters, ending a run wherever adjacency is no longer
// certain. Neighbouring runs may overlap in the text: "ab+c" yields "ab" and "bc", which share the
// 'b' of "abc", so a search must not demand that they be disjoint. An empty result means that
// nothing is known, not that nothing can match.
std::vector<std::string> em_ere_required_literals(const std::string &s) {
    std::vector<std::string> runs;
    std::string cur;
    auto end_run = [&]() {
        if (!cur.empty()) runs.push_back(cur);
        cur.clear();
    };
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        bool literal = false;
        char lit = 0;
        // Only a '|' outside groups gets here, since skip_atom() passes over those inside:
        // "(a|b)c" still yields "c".
        if (c == '|') return {};  // alternatives: no literal every match holds
        if (c == '(' || c == '[') {
            // The contents of a group or bracket are not examined; the atom merely ends the
            // current run.
            i = skip_atom(s, i);
            if (i == std::string::npos) return {};
        } else if (c == '\\' && i + 1 < s.size()) {
            // The escape of a special character is that character; any
            // other escape may be a class of the expression library's own.
            literal = escapes_to_itself(s[i + 1]);
            lit = s[i + 1];
            i += 2;
        } else {
            literal = c != '.' && c != '^' && c != '$' && c != ')';
            lit = c;
            ++i;
        }
        // The repetitions after the atom: may it be absent, is it repeated?
        bool optional = false, repeated = false;
        while (i < s.size() && std::strchr("*+?{", s[i]) != nullptr) {
            repeated = true;
            if (s[i] == '{') {
                size_t close = s.find('}', i);
                if (close == std::string::npos) return {};
                // Only the lower bound matters: atol stops at ',' or '}', so "{0,2}" makes the
                // atom optional and "{2,5}" does not.
                if (std::atol(s.c_str() + i + 1) == 0) optional = true;
                i = close + 1;
            } else {
                if (s[i] != '+') optional = true;
                ++i;
            }
        }
        // An optional character is dropped and also splits the run: "ab*c" yields "a" and "c", as
        // "ac" would be wrong for the text "abc".
        if (!literal || optional) {
            end_run();
            continue;
        }
        cur.push_back(lit);
        if (repeated) {  // "ab+c" holds "ab" and "bc"
            end_run();
            cur.push_back(lit);
        }
    }
    end_run();
    return runs;
}

// Any unescaped special character gives false, with out left holding the bytes before it. The
// empty expression gives true and an empty out. "a\.b" gives "a.b".
bool em_ere_literal(const std::string &s, std::string &out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\') {
            if (i + 1 >= s.size() || !escapes_to_itself(s[i + 1])) return false;
            out.push_back(s[++i]);
        } else if (std::strchr(".[]()*+?{}|^$", c) != nullptr) {
            return false;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

// When this returns false, out may hold part of a pattern and must not be used.
bool em_ere_to_engine(const std::string &ere, std::string &out, bool relax) {
    EreTranslator t(ere, out, relax);
    return t.run();
}
