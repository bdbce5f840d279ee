// errmon_keyindex.h - the compiled keys of one monitor.
//
// Built once when a monitor is registered, before its threads start; freed
// at shutdown.  All keys of the monitor (its keywords, its regular-expression
// keys, the keyword and regular-expression groups of its configuration
// files) are compiled into one multi-pattern database of the matching
// engine (Vectorscan), scanned once over a message or over a whole buffer of
// messages.  What the engine reports is only a candidate where that is not
// certainly exact: a regular-expression key that is not one literal is
// looked for by the rarest literal every match holds (or by its
// translation) and confirmed by the key's own compiled form (the host's
// re_match); when the keywords are many, each is looked for by a short
// piece and confirmed whole.  So the result is the one the plain matchers
// give for every input:
//
//   - keywords: substrings of the ASCII-lower-cased first EM_MESSAGE_MAX - 1
//     bytes;
//   - regular-expression keys: the host's expression on the whole message;
//   - groups: all their keys;
//   - the first registered key (or group) that matches is reported, in the
//     order keywords, regular-expression keys, then the configuration files
//     in order (within a file keyword groups before regular-expression ones).
//
// A key the engine cannot take at all is confirmed on every message; a key
// the host refuses (re_compile null) never matches.  Either costs only
// itself.
#ifndef VIRADODE_ERRMON_KEYINDEX_H
#define VIRADODE_ERRMON_KEYINDEX_H

#include <cstddef>
#include <string>
#include <vector>

#include "errmon_ere.h"
#include "errmon_int.h"

struct em_keyindex;

// What one message matched: kind, the key to report and the file whose group
// matched (null unless kind is ConfKeyword or ConfRegex).
struct KeyMatch {
    MatchKind kind = MatchKind::None;
    char *key = nullptr;
    char *cfname = nullptr;
};

// Build the index of a monitor's keys; null when it cannot be built: for
// want of memory (*no_memory set), or beyond a limit of the engine (the
// plain matchers then serve the monitor).
em_keyindex *em_keyindex_build(const uopts_t *uo, bool *no_memory = nullptr);
void em_keyindex_free(em_keyindex *ix);

// Find the match of one NUL-terminated message; false when the index cannot
// answer for it (no memory for a scan, or a newline inside the message), so
// the caller matches it with the plain matchers.
bool em_keyindex_find(const em_keyindex *ix, const char *msg, KeyMatch &out);

// Called for each matched line of em_keyindex_scan_lines, with a
// NUL-terminated copy of the line (or the line itself when it already ends
// with a NUL) and the line's offset in the buffer; false stops the scan.
using LineSink = bool (*)(void *arg, char *line, size_t lo, const KeyMatch &m);
// Called instead for a line that is not one message (longer than
// EM_MESSAGE_MAX bytes, or holding a NUL; line[0, n), not terminated), which
// the caller matches on its own; false stops the scan.
using LineOwn = bool (*)(void *arg, const char *line, size_t n);

// Scan buf[0, len): lines separated by '\n' (a '\n' at the very end ends
// the last one), in one pass of the engine, and hand every matched message
// to sink and every line that could match but is not one message to own,
// in order.  Nothing is written into buf.
// *done receives the number of bytes of buf wholly handled (all of it unless
// the sink stopped).  False when the scan could not run (no memory): nothing
// was handed on, the caller matches message by message.
bool em_keyindex_scan_lines(const em_keyindex *ix, const char *buf, size_t len, LineSink sink, LineOwn own, void *arg,
                            size_t *done);

// How the keys were compiled, for tests: translated exactly, taken by the
// engine as a prefilter, confirmed on every message, never matching.
struct KeyIndexStats {
    int exact = 0, prefilter = 0, always = 0, dead = 0;
    size_t engine_bytes = 0;  // the engine's database and scratch space
};
KeyIndexStats em_keyindex_stats(const em_keyindex *ix);

// Choices of the index that tests and fuzzing lower to reach every path.
struct KeyIndexTuning {
    // Keywords at least this many are found by a piece of each.
    size_t fingerprint_keywords = 64;
};
void em_keyindex_tune(const KeyIndexTuning &t);

#endif
