/*
 * fmd_log.h - the fault manager's error log (libfmd_log.so).
 *
 * Two kinds of log are read, both SQLite databases:
 *  - the library's own log: one table of records in log order, each with
 *    the event's class, its time of day (seconds and nanoseconds) and its
 *    name-value list in packed form (fmd_log_append writes it);
 *  - rasdaemon's error database (0.6.x to 0.8.x): every row of every
 *    table rasdaemon creates is a record, with the class of its table and
 *    kind, the row's time (rasdaemon's local-time text, time zone included),
 *    every column as a pair (integers as unsigned 64-bit numbers, texts as
 *    strings, blobs as hex text), "ena" (unique per row) and "detector"
 *    (the place that reported it).  Tables of other programs and columns
 *    that a class does not use are no obstacle.
 * A zero-length file, or a database without tables yet, is an empty log.
 *
 * A log is a file the reader did not create, and it does nothing to it: it
 * opens it read-only, never rolls a hot journal back (EFMDLOG_JOURNAL until
 * the log's writer has) and writes or deletes no file (but those SQLite
 * keeps beside a log in write-ahead mode for every connection).  It reads only
 * ordinary tables whose "id" is the rowid (INTEGER PRIMARY KEY), and of
 * them only the stored columns (never a generated one); a table named as a
 * log's that is not such a table (a virtual table, a view, an id that is a
 * plain column, more than 256 columns) is not read, and the error callback
 * is told why (EFMDLOG_TABLE).  Its bounds: a text or blob of rasdaemon's
 * longer than 65536 bytes is cut to its first 65536 bytes (a blob's hex
 * text to their 131072 digits) followed by "[cut: N bytes]", N the value's
 * length; a record of the library's own log whose class or list is longer
 * than 32 MiB is malformed (fmd_log_append refuses to write one); a schema
 * statement longer than 65536 bytes, or a round of reading that takes the
 * engine more than 25 million steps, fails with EFMDLOG_LIMIT.
 *
 * Readers open the log read-only and walk it with fmd_log_xiter.  A handle
 * remembers the last record it visited in each table: every later
 * fmd_log_xiter on the same handle continues after it, so it sees only
 * records appended since.  A reader never costs a writer a record: it takes
 * no write lock, changes neither schema nor journal mode, waits for a
 * writer's lock with a busy timeout of its own, holds its read lock only
 * while it copies one bounded batch of rows and never between calls.
 *
 * Ids that do not strictly increase (a damaged page: a table's ids are its
 * rowids, so only damage makes them step back) make the log corrupt: the
 * pass fails with EFMDLOG_CORRUPT at once, whatever the callbacks do.
 *
 * Failures yield an error number (fmd_log_errno, or *errp of fmd_log_open)
 * that fmd_log_errmsg explains.  A missing, locked, truncated or corrupted
 * log is reported that way; it never makes the library crash, and no entry
 * point lets an allocation failure escape: it fails with ENOMEM.
 */
#ifndef FMD_LOG_H
#define FMD_LOG_H

#include <stdint.h>

#include "viradode_nvpair.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface, the first argument of fmd_log_open. */
#define FMD_LOG_VERSION 1

/* Error numbers of the log library.  Besides these, the errno values of the
 * system (ENOENT, EACCES, ENOMEM, EINVAL, ...) are used as they are. */
#define EFMDLOG_BASE 1000
#define EFMDLOG_VERSION 1001  /* unsupported interface version */
#define EFMDLOG_NOTLOG 1002   /* the file is not an error log */
#define EFMDLOG_CORRUPT 1003  /* the log is truncated or corrupted */
#define EFMDLOG_BUSY 1004     /* the log stayed locked by a writer */
#define EFMDLOG_IO 1005       /* the log could not be read */
#define EFMDLOG_RECORD 1006   /* a record is malformed (skipped) */
#define EFMDLOG_CALLBACK 1007 /* a record callback ended the iteration */
#define EFMDLOG_WRITE 1008    /* a record could not be appended */
#define EFMDLOG_REPLACED 1009 /* the log was replaced: the next pass reads the
                                 new log from its start */
#define EFMDLOG_JOURNAL 1010  /* a crashed writer left a hot journal: a
                                 reader never rolls it back, the log's
                                 writer does */
#define EFMDLOG_PEER 1011     /* the file is another program's database
                                 (rasdaemon's, ...): never written */
#define EFMDLOG_LIMIT 1012    /* the log exceeds a bound of the reader (its
                                 schema, or the engine's work in a round) */
#define EFMDLOG_TABLE 1013    /* a table of the log is not read (error
                                 callback only) */

/* Flag of fmd_log_xiter: move past every record the log holds now without
 * calling back (rec_cb may be NULL). */
#define FMD_LOG_SKIP 0x100u

typedef struct fmd_log fmd_log_t;

/* One record, valid only during the record callback. */
typedef struct fmlog_rec {
    uint64_t fr_id;      /* position in the log (increasing); in rasdaemon's
                            database the row's "ena" */
    nvlist_t *fr_nvl;    /* the event's name-value list */
    const char *fr_class; /* the event's class */
    uint64_t fr_sec;     /* time of day: seconds */
    uint64_t fr_nsec;    /* time of day: nanoseconds */
    const char *fr_table; /* rasdaemon's table of the record (its columns'
                             kinds: fmd_log_ras_column); NULL in our own
                             log */
} fmlog_rec_t;

/* What an integer pair of a rasdaemon record holds, for its display:
 * FMD_LOG_COL_REGISTER a hardware register or an address (best shown in
 * hexadecimal, its 64 bits as they are), FMD_LOG_COL_SIGNED a signed
 * number (its 64 bits are an int64_t: rasdaemon stores -1 for a layer
 * that is not used), FMD_LOG_COL_ID a number that identifies the record
 * ("ena": may exceed 2^53).  table is a record's fr_table. */
#define FMD_LOG_COL_SIGNED 0
#define FMD_LOG_COL_REGISTER 1
#define FMD_LOG_COL_ID 2
int fmd_log_ras_column(const char *table, const char *name);

/* Record callback: 0 to go on; any other value ends the iteration, which
 * then fails with EFMDLOG_CALLBACK.  The record counts as visited.  A C++
 * callback that throws ends the iteration the same way (the exception does
 * not leave fmd_log_xiter); an error callback that throws counts as one
 * that returned nonzero. */
typedef int fmd_log_rec_f(fmd_log_t *lp, const fmlog_rec_t *rp, void *arg);

/* Error callback, called for a malformed record (error EFMDLOG_RECORD)
 * before it is skipped, and once per handle for each table of the log that
 * is not read (EFMDLOG_TABLE), before the records of the pass that found
 * it: 0 to go on; any other value ends the iteration, which then fails
 * with that error.  During the call, fmd_log_errmsg(lp, err) names the
 * record or the table and why.  Without an error callback malformed
 * records and tables not read are skipped silently.  A record is malformed
 * when its packed name-value list does not unpack, a column has the wrong
 * type, or a value is longer than a reader takes. */
typedef int fmd_log_err_f(fmd_log_t *lp, int err, void *arg);

/* Open the log at path read-only, positioned before its first record.
 * NULL on failure with *errp set (errp may be NULL). */
fmd_log_t *fmd_log_open(int version, const char *path, int *errp);

/* The same with the time in milliseconds that the engine waits for a
 * writer's lock (fmd_log_open: 2000).  fmd_log_open and each fmd_log_xiter
 * keep trying a log that stays locked until 15 times that time has passed
 * (30 s for fmd_log_open) before they fail with EFMDLOG_BUSY; with 0 they
 * fail at once. */
fmd_log_t *fmd_log_open_timeout(int version, const char *path, int busy_ms,
                                int *errp);

void fmd_log_close(fmd_log_t *lp);

/* Text for err; lp (may be NULL) adds the detail of its last failure when
 * err is its current error number.  Never NULL; valid until the next call
 * on lp (or, with lp NULL, on the calling thread). */
const char *fmd_log_errmsg(fmd_log_t *lp, int err);

/* Error number of the last failed operation on lp (0: none). */
int fmd_log_errno(fmd_log_t *lp);

/*
 * Visit the records after the last one visited on lp, in log order, calling
 * rec_cb(lp, record, arg) for each (rasdaemon's tables merged by time, each
 * in the order of its ids).  Filters are not supported: nfilters must be 0.
 * flags: FMD_LOG_SKIP, other bits are accepted and not used.  A log that
 * was replaced since the last call (another file under the path, or ids
 * lower than those already visited) fails once with EFMDLOG_REPLACED and
 * nothing visited; the next call reads the new log.  Records appended while the
 * iteration runs may or may not be visited by it; those that are not are
 * visited by the next call.  *countp (countp may be NULL) receives the
 * number of records handed to rec_cb.  0 at the end of the log, -1 on
 * failure (fmd_log_errno tells why).
 */
int fmd_log_xiter(fmd_log_t *lp, unsigned flags, unsigned nfilters,
                  const void *filters, fmd_log_rec_f *rec_cb,
                  fmd_log_err_f *err_cb, void *arg, unsigned long *countp);

/*
 * Writer side: append one record to the log at path, creating the log when
 * it does not exist.  Only a file that holds no tables yet or is our own
 * log is written: a database with any other table (rasdaemon's, another
 * program's) is refused with EFMDLOG_PEER and left as it was, whatever its
 * name; a file that is no database, with EFMDLOG_NOTLOG.  A relative path
 * is taken from the current directory and never read as a URI.  0, or an
 * error number: those of nvlist_pack for a list that cannot be packed,
 * EFBIG for a class or a packed list longer than the log accepts in one
 * field.  fmd_log_errmsg(NULL, err) on the same thread names the reason.
 */
int fmd_log_append(const char *path, const char *cls, uint64_t sec,
                   uint64_t nsec, const nvlist_t *nvl);

#ifdef __cplusplus
}
#endif

#endif
