// sim_console.h - the simulated console-log driver.
//
// Every reader that registered for console messages receives each injected
// message, in order, as a record of the kernel's log: a sequence number
// counted from 0 (or the one given), a priority (kern.err unless given) and
// a time stamp (microseconds of the simulated clock since the console was
// made, its boot).  A
// message longer than the reader's data limit arrives in pieces.  The log
// keeps the last ring_size() records, which a reader opened and not
// registered reads from the oldest.  Records can be lost the way the kernel
// loses them (overwritten before a reader read them), and failures of every
// operation can be injected.
#ifndef VIRADODE_SIM_CONSOLE_H
#define VIRADODE_SIM_CONSOLE_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace vhost {

class SimClock;

class SimConsole {
public:
    explicit SimConsole(SimClock &clock);

    // Send a message (any bytes, NULs included) to every registered reader.
    void inject(const std::string &msg);
    // Send messages at once: a reader woken by them finds them all queued.
    void inject_all(const std::vector<std::string> &msgs);
    // Send one record with its own priority, and sequence number when seq is
    // not 0 (a number past the next one leaves a gap, as records the kernel
    // dropped without a word).
    void inject_record(const std::string &msg, unsigned prio, uint64_t seq = 0);
    // n records are logged and overwritten before any reader reads them:
    // their sequence numbers are used up, and the next record is marked as
    // coming after a loss (the kernel's EPIPE).
    void lose(uint64_t n);
    // The sequence number the next record gets.
    uint64_t next_seq();
    void set_ring_size(size_t n);
    size_t ring_size();

    // Failure injection.
    void fail_open(int times, int err = 2 /* ENOENT */);   // next opens fail
    void busy_register(int times);                          // answer EBUSY
    void fail_register(int err);      // after the busy answers: refuse once
    void fail_poll(int err, int times = 1);
    void fail_getmsg(int err);

    // Observation.
    int open_attempts();
    int registered();        // readers registered and not closed
    int closes();
    bool wait_registered(int n, int real_timeout_ms = 5000);
    bool wait_drained(int real_timeout_ms = 5000);  // every queue read empty
    // Waits (polls with a time-out) that ended because a message was there.
    int woken();

    // Host operations.
    int open(const char *path);
    int register_console(int fd);
    int poll(int fd, int timeout_ms, short *revents);
    int getmsg(int fd, char *ctl, int ctl_max, char *data, int data_max, int *flags);
    int close(int fd);
    int64_t next_seq_of(int fd);  // at its registration; -1 before

private:
    struct Record {
        std::string text;
        unsigned prio;
        uint64_t seq;
        uint64_t usec;
        bool after_loss;  // records right before it were lost
    };
    struct Reader {
        bool registered = false;
        int64_t next_seq = -1;  // at registration
        std::deque<Record> queue;
        size_t offset = 0;  // bytes of queue.front() already delivered
        bool reading = false;  // a getmsg is under way
    };
    bool drained_locked();
    Record make_record_locked(const std::string &msg, unsigned prio, uint64_t seq);
    void deliver_locked(const Record &rec);

    SimClock &clock_;  // its lock guards all state below
    std::map<int, Reader> readers_;
    int next_fd_ = 100;
    int open_attempts_ = 0;
    int closes_ = 0;
    int open_fail_ = 0;
    int open_err_ = 2;
    int busy_ = 0;
    int register_err_ = 0;
    int poll_fail_ = 0;
    int poll_err_ = 0;
    int getmsg_err_ = 0;
    int woken_ = 0;
    int64_t boot_ms_;
    uint64_t next_seq_ = 0;
    bool lost_pending_ = false;  // the next record comes after a loss
    std::deque<Record> ring_;
    size_t ring_size_ = 2048;
};

}  // namespace vhost

#endif
