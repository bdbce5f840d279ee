// monitor_session.h - what watch and run share once the options are
// checked: the registration, the bounded queue between the library's
// callback and errmon's main thread, the stop signals and a shutdown that
// does not outlast its bound.
//
// The callback never waits on errmon's output: it copies the event and
// moves it into the queue under a short lock, or counts it as dropped when
// the queue is full.  The main thread writes what the queue holds.
#ifndef ERRMON_MONITOR_SESSION_H
#define ERRMON_MONITOR_SESSION_H

#include <csignal>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "event_format.h"
#include "monitor_options.h"
#include "output.h"

namespace errmon {

class EventQueue {
public:
    explicit EventQueue(size_t capacity);
    ~EventQueue();
    EventQueue(const EventQueue &) = delete;
    EventQueue &operator=(const EventQueue &) = delete;

    // From the callback: add the events, or count them when full.
    void push(std::vector<Event> &&events);
    // From the main thread: up to max events, oldest first.
    std::vector<Event> take(size_t max);
    size_t size();
    uint64_t dropped();
    // Readable while events may wait (drain it with clear_notify).
    int notify_fd() const { return pipe_[0]; }
    void clear_notify();

private:
    std::mutex lock_;
    std::deque<Event> events_;
    size_t capacity_;
    uint64_t dropped_ = 0;
    int pipe_[2] = {-1, -1};
};

// The queue the session's callback feeds (one per process).
EventQueue &session_queue();
// The callback that feeds it.
void queue_callback(em_event_t *ev);

// SIGINT and SIGTERM set the stop signal and make stop_fd() readable.
void install_stop_signals();
int stop_fd();
int stop_signal();  // the signal received, 0 while none
// The last stop signal came from the terminal (^C), which sent it to the
// whole foreground process group, a command errmon runs included.
bool stop_from_terminal();

// Register the checked monitor with queue_callback, SIGINT and SIGTERM
// blocked while the library starts its threads (so that they reach the
// main thread alone); the id, or -1 (message printed).
int register_monitor(const CheckedMonitor &m);

// Register what m says as two monitors: its console keys in a key monitor
// of their own, which sees every line (the console thread of an ECC
// monitor passes only kernel-facility messages, at most one match a
// second), and, when with_ecc, the ECC counters or the fault manager's log
// in an ECC monitor without keys.  The ids, or empty (message printed;
// nothing left registered).
std::vector<int> register_monitors(const CheckedMonitor &m, bool with_ecc);

// Shut the monitors down, waiting at most bound_ms (-1: as long as it
// takes); false when a thread was still running then (a poll interval that
// had not ended).
bool shutdown_within(const std::vector<int> &ids, int bound_ms);

// Text written in whole lines, with the lines not yet written counted.
class LineBuffer {
public:
    void add(const std::string &line);  // the newline is added here
    bool empty() const { return done_ >= text_.size(); }
    size_t size() const { return text_.size() - done_; }
    // Write what fd takes within timeout_ms (see write_some).
    WriteResult write(int fd, int timeout_ms, const char *what);
    // Lines not (completely) written.
    size_t unwritten_lines() const;

private:
    void compact();
    std::string text_;
    size_t done_ = 0;
    std::deque<size_t> ends_;  // end offsets of the lines in text_
};

}  // namespace errmon

#endif
