/*
 * krotest.h - the test suite's harness library (libkrotest.so.1).
 *
 * kro_message prints one message to standard error, prefixed with the name
 * of its level.  ERROR, WARNING and INFO are shown by default; VERBOSE and
 * DEBUG when the environment variable KROTEST_VERBOSE is set (1: verbose,
 * 2 or more: debug as well).  Safe to call from many threads at once.
 *
 * Tests can capture what is emitted (level and final text) instead.
 */
#ifndef KROTEST_H
#define KROTEST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the running test, owned by the harness; may be NULL. */
extern char *test_name;

/* Emit one message: w0, w2 and w3 are reserved words (pass 0), level is one
 * of the KRO_MSG_* values, fmt a printf format followed by its values. */
int kro_message(int w0, int level, int w2, int w3, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* Capture: while on, messages are recorded (not printed). */
void krotest_capture_start(void);
void krotest_capture_stop(void);
/* Number of recorded messages; message i's level and text (NULL when out of
 * range).  The text stays valid until the next krotest_capture_start. */
size_t krotest_captured_count(void);
int krotest_captured_level(size_t i);
const char *krotest_captured_text(size_t i);

#ifdef __cplusplus
}
#endif

#endif
