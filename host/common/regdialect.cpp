// Keys in the regcmp dialect, run as POSIX extended expressions.
//
// The translation walks the key once.  Every atom of the key (a character,
// '.', a bracket expression, a group) is written out in the extended syntax,
// and the position where it begins in the output is kept, so that a
// repetition can be applied to it:
//
//   c          an ordinary character; escaped when the extended syntax gives
//              it a meaning the dialect does not (| ? { } + and the like)
//   \c         the character c itself
//   .          any character
//   [...]      a bracket expression, copied as it stands (both syntaxes
//              share it: ']' first is literal, a backslash inside is literal,
//              [:class:] [=e=] [.c.] are units)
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
// Invalid keys: unbalanced parentheses, an unclosed bracket expression or
// class, a bad interval, a backslash at the very end.
#include "regdialect.h"

#include <regex.h>

#include <cstring>
#include <new>
#include <vector>

namespace regdialect {

namespace {

constexpr unsigned kDupMax = 255;

// Characters that the extended syntax treats specially.
bool ere_special(char c) { return std::strchr("\\.[]()*+?{}|^$", c) != nullptr && c != '\0'; }

void put_literal(std::string &out, char c) {
    if (ere_special(c)) out.push_back('\\');
    out.push_back(c);
}

// A bracket expression starting at key[i] == '['.  Copies it to out and
// returns the index just past its closing ']', or 0 when it is not closed.
size_t copy_bracket(const char *key, size_t i, std::string &out) {
    size_t j = i + 1;
    if (key[j] == '^') ++j;
    if (key[j] == ']') ++j;  // literal ']' as the first member
    while (key[j] != ']') {
        if (key[j] == '\0') return 0;
        if (key[j] == '[' && (key[j + 1] == ':' || key[j + 1] == '=' || key[j + 1] == '.')) {
            char kind = key[j + 1];
            size_t k = j + 2;
            while (key[k] != '\0' && !(key[k] == kind && key[k + 1] == ']')) ++k;
            if (key[k] == '\0') return 0;
            j = k + 2;
            continue;
        }
        ++j;
    }
    out.append(key + i, j + 1 - i);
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
            if (v <= static_cast<long>(kDupMax)) v = v * 10 + (key[j] - '0');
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
    if (m > static_cast<long>(kDupMax) || u > static_cast<long>(kDupMax)) return -1;
    if (u >= 0 && u < m) return -1;
    return 1;
}

}  // namespace

bool to_posix_ere(const char *key, std::string &out) {
    if (key == nullptr) return false;
    out.clear();
    const size_t len = std::strlen(key);
    out.reserve(len + len / 2 + 2);

    std::vector<size_t> groups;  // output positions of the open '('
    bool have_atom = false;      // an atom stands before, to be repeated
    bool repeated = false;       // that atom already carries a repetition
    size_t atom_start = 0;       // where that atom begins in out

    auto begin_atom = [&]() {
        atom_start = out.size();
        have_atom = true;
        repeated = false;
    };
    // Apply a repetition (already in ERE form) to the atom before.
    auto repeat = [&](const std::string &op) {
        if (repeated) {
            out.insert(atom_start, 1, '(');
            out.push_back(')');
        }
        out += op;
        repeated = true;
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
            if (i + 1 >= len) return false;
            begin_atom();
            put_literal(out, key[i + 1]);
            i += 2;
            break;
        case '.':
            begin_atom();
            out.push_back('.');
            ++i;
            break;
        case '[': {
            size_t start = out.size();
            size_t next = copy_bracket(key, i, out);
            if (next == 0) return false;
            atom_start = start;
            have_atom = true;
            repeated = false;
            i = next;
            break;
        }
        case '$':
            if (i + 1 == len) out.push_back('$');
            else {
                begin_atom();
                put_literal(out, '$');
            }
            ++i;
            break;
        case '(':
            groups.push_back(out.size());
            out.push_back('(');
            have_atom = false;
            ++i;
            break;
        case ')':
            if (groups.empty()) return false;
            out.push_back(')');
            atom_start = groups.back();
            groups.pop_back();
            have_atom = true;
            repeated = false;
            ++i;
            // ( ... )$n: the number only names the group's match.
            if (key[i] == '$' && key[i + 1] >= '0' && key[i + 1] <= '9') i += 2;
            break;
        case '*':
        case '+':
            if (!have_atom) {
                begin_atom();
                put_literal(out, c);
            } else {
                repeat(std::string(1, c));
            }
            ++i;
            break;
        case '{': {
            size_t end = 0;
            long m = 0, u = 0;
            int kind = parse_interval(key, i, end, m, u);
            if (kind < 0 && have_atom) return false;
            if (kind <= 0 || !have_atom) {
                begin_atom();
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
            repeat(op);
            i = end;
            break;
        }
        default:
            begin_atom();
            put_literal(out, c);
            ++i;
            break;
        }
    }
    return groups.empty();
}

void *compile(const char *key) {
    std::string ere;
    if (!to_posix_ere(key, ere)) return nullptr;
    auto *re = new (std::nothrow) regex_t;
    if (re == nullptr) return nullptr;
    if (regcomp(re, ere.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        delete re;
        return nullptr;
    }
    return re;
}

int match(const void *compiled, const char *subject) {
    if (compiled == nullptr || subject == nullptr) return 0;
    return regexec(static_cast<const regex_t *>(compiled), subject, 0, nullptr, 0) == 0;
}

void release(void *compiled) {
    if (compiled == nullptr) return;
    auto *re = static_cast<regex_t *>(compiled);
    regfree(re);
    delete re;
}

}  // namespace regdialect
