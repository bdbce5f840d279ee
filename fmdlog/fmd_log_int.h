// fmd_log_int.h - internals of the log library shared with its tests.
#ifndef FMD_LOG_INT_H
#define FMD_LOG_INT_H

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

// Bind one record to the insert statement st (class ?1, seconds ?2,
// nanoseconds ?3, packed list ?4).  SQLITE_OK, SQLITE_TOOBIG when the class
// or the list is longer than the connection's length limit (nothing bound
// then), or the engine's result of the first bind that failed.
int fmd_log_bind_record(sqlite3_stmt *st, const char *cls, uint64_t sec, uint64_t nsec,
                        const void *buf, size_t len);

// The engine's steps a round of reading may take (0: the default, 25
// million); the bound in force before.  For the tests, which make it small.
uint64_t fmd_log_tune_round_steps(uint64_t steps);

#endif
