// output.h - errmon's writing to standard output and files: errors are
// seen and reported, a closed pipe ends the program quietly, and a stalled
// reader never holds the program up for longer than asked.
#ifndef ERRMON_OUTPUT_H
#define ERRMON_OUTPUT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace errmon {

// SIGPIPE ignored, so that a closed pipe is an EPIPE write error.
void install_output_signals();

// Outcome of a write.
enum class WriteResult {
    Ok,
    Closed,  // the reader went away (EPIPE): stop quietly
    Failed,  // another error: the message has been printed
    Stalled, // (write_some) nothing could be written within the time given
};

// Write all of text to fd, waiting as long as it takes; what names the
// output in the error message ("standard output", a file name).
WriteResult write_all(int fd, std::string_view text, const char *what);

// write_all to standard output as an exit status: 0 when written or when
// the reader went away, 1 after a write error (message printed).
int write_stdout_all(std::string_view text);

// Exit status after printing to stdout with stdio: flushes it; 1 with a
// message on a write error, 0 otherwise (also when the reader went away).
int finish_stdout();

// Write as much of text[*done..] as fd takes within timeout_ms (-1: no
// limit), in pieces no write(2) blocks on: a piece goes only where poll(2)
// says the descriptor is writable, at most PIPE_BUF bytes of it.  *done
// advances by what was written.
WriteResult write_some(int fd, std::string_view text, size_t *done, int timeout_ms, const char *what);

// Wall-clock time now in microseconds since the epoch.
int64_t now_us();
// The wall-clock time of a kernel log record stamped usec microseconds
// after boot (CLOCK_MONOTONIC, the clock of the kernel's log records).
int64_t kernel_time_us(uint64_t usec);
// ISO 8601 local time with microseconds and the zone's offset, e.g.
// "2026-12-24T09:41:36.123456+01:00".
std::string iso_time(int64_t us);

}  // namespace errmon

#endif
