// sim_console.h - the simulated console-log driver.
//
// Every reader that registered for console messages receives each injected
// message, in order.  A message longer than the reader's data limit arrives
// in pieces.  Failures of every operation can be injected.
#ifndef VIRADODE_SIM_CONSOLE_H
#define VIRADODE_SIM_CONSOLE_H

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace vhost {

class SimClock;

class SimConsole {
public:
    explicit SimConsole(SimClock &clock) : clock_(clock) {}

    // Send a message (any bytes, NULs included) to every registered reader.
    void inject(const std::string &msg);
    // Send messages at once: a reader woken by them finds them all queued.
    void inject_all(const std::vector<std::string> &msgs);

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

private:
    struct Reader {
        bool registered = false;
        std::deque<std::string> queue;
        size_t offset = 0;  // bytes of queue.front() already delivered
        bool reading = false;  // a getmsg is under way
    };
    bool drained_locked();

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
};

}  // namespace vhost

#endif
