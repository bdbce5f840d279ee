// regdialect.h - regular-expression keys in the regcmp dialect.
//
// The dialect: [] * . ^ as in ed, $ (end), \n (newline), + (one or more),
// {m} {m,} {m,u}, ( ... ) grouping and ( ... )$n (the group's match is
// numbered; the number does not change what matches), no alternation.  Keys
// are translated to POSIX extended expressions and compiled and run in the C
// locale, so a key matches bytes, whatever the caller's locale.
//
// Every key is bounded before it is compiled: its expanded size may not
// exceed kMaxExpandedSize, and groups (with those a repeated repetition
// adds) may not nest deeper than kMaxNesting.  The expanded size: each
// character, '.' or bracket expression counts 1, a group the sum of what it
// holds; a repetition multiplies what it repeats by 16 for * and +, by
// m + 16 for {m,}, by m for {m} and by m + 2(u - m) for {m,u} (an optional
// copy weighs double).  Closures weigh most because the expression
// compiler's work on nested and repeated ones grows far faster than their
// text.  Keys of real messages stay far below both (the shipped ones
// under 50 and 3 deep); the bounds keep compiling any key within a few
// milliseconds and some tens of megabytes.
#ifndef VIRADODE_REGDIALECT_H
#define VIRADODE_REGDIALECT_H

#include <cstddef>
#include <string>
#include <vector>

namespace regdialect {

inline constexpr unsigned kMaxCount = 255;          // m and u of {m,u}
inline constexpr unsigned kMaxExpandedSize = 1024;
inline constexpr unsigned kMaxNesting = 32;

// Translate a key; false when it is not a valid expression of the dialect
// (reason, when given, then says why, as a static text).
bool to_posix_ere(const char *key, std::string &out, const char **reason = nullptr);

enum class Check { Ok, Refused, NoMemory };

// Check a key as compiling would: Ok, Refused (reason filled, at most size
// bytes with its NUL) or NoMemory (nothing could be decided).
Check check_key(const char *key, char *reason, size_t size);

// What in key is literal here but an operator in other dialects, so that
// the key matches something else than its writer meant: '|' and '\|'
// (alternation), '?' (optional), '{,n}', and the escapes \w \W \s \S \d
// \D \b \B \< \> \t (which stand for their character here).  One text
// per construct found, outside bracket expressions, each naming it and how
// to write what was meant; none for a key without them.
std::vector<std::string> surprises(const char *key);

// Compile a key: null when it is refused (errno EINVAL) or memory ran out
// (errno ENOMEM).  Match anywhere in subject (1: match); release.
void *compile(const char *key);
int match(const void *compiled, const char *subject);
void release(void *compiled);

}  // namespace regdialect

#endif
