// errmon_keyindex.h - the compiled keys of one monitor.
//
// Built once when a monitor is registered, before its threads start, and
// read-only afterwards.  It finds, for one console message, the match that
// the plain matchers would find (keywords in registration order, then the
// regular-expression keys, then the configuration-file groups), without
// calling anybody:
//
//   - every keyword (the monitor's own and those of configuration keyword
//     groups) is looked for in one pass over the lower-cased first 1023
//     bytes of the message (an Aho-Corasick automaton);
//   - every regular expression is compiled once; a literal that every match
//     of it must contain is looked for first, in one pass over the whole
//     message (16 bytes at a time where the processor allows), and the
//     expression is run only when its literal is there.
#ifndef VIRADODE_ERRMON_KEYINDEX_H
#define VIRADODE_ERRMON_KEYINDEX_H

#include <string>

#include "errmon_int.h"

struct em_keyindex;

// What one message matched: kind, the key to report and the file whose group
// matched (null unless kind is ConfKeyword or ConfRegex).
struct KeyMatch {
    MatchKind kind = MatchKind::None;
    char *key = nullptr;
    char *cfname = nullptr;
};

// Build the index of a monitor's keys; null when it cannot be built (the
// plain matchers then serve the monitor).
em_keyindex *em_keyindex_build(const uopts_t *uo);
void em_keyindex_free(em_keyindex *ix);

// Find the match of msg; false when the search could not run (no memory for
// its scratch space), so the caller falls back to the plain matchers.
bool em_keyindex_find(const em_keyindex *ix, const char *msg, KeyMatch &out);

// How the required literals of the expressions are looked for: "vector",
// "skip", "automaton", or "none" when no expression has one.
const char *em_keyindex_literal_search(const em_keyindex *ix);

// A literal that every match of the regular-expression key must contain
// (empty when none could be found): the longest run of plain characters
// outside groups and bracket expressions that no repetition makes optional.
std::string em_regex_required_literal(const char *key);

#endif
