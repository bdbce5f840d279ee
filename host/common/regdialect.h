// regdialect.h - regular-expression keys in the regcmp dialect.
//
// The dialect: [] * . ^ as in ed, $ (end), + (one or more), {m} {m,} {m,u},
// ( ... ) grouping and ( ... )$n (the group's match is numbered; the number
// does not change what matches), no alternation.  Keys are translated to
// POSIX extended expressions and run with regexec.
#ifndef VIRADODE_REGDIALECT_H
#define VIRADODE_REGDIALECT_H

#include <string>

namespace regdialect {

// Translate a key; false when it is not a valid expression of the dialect.
bool to_posix_ere(const char *key, std::string &out);

// Compile a key (null when it is not valid); match anywhere in subject (1:
// match); release the compiled form.
void *compile(const char *key);
int match(const void *compiled, const char *subject);
void release(void *compiled);

}  // namespace regdialect

#endif
