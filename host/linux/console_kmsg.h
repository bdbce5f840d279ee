// console_kmsg.h - the console-log driver on Linux: the kernel log /dev/kmsg.
#ifndef VIRADODE_CONSOLE_KMSG_H
#define VIRADODE_CONSOLE_KMSG_H

#include <map>
#include <mutex>
#include <string>

namespace vhost {

class LinuxHost;

class KmsgConsole {
public:
    explicit KmsgConsole(LinuxHost &h) : host_(h) {}
    int open(const char *path);
    int register_console(int fd);
    int poll(int fd, int timeout_ms, short *revents);
    int getmsg(int fd, char *ctl, int ctl_max, char *data, int data_max, int *flags);
    int close(int fd);

private:
    struct Reader {
        std::string pending;  // rest of a rendered record not yet delivered
        size_t offset = 0;
    };
    LinuxHost &host_;
    std::mutex lock_;
    std::map<int, Reader> readers_;
};

}  // namespace vhost

#endif
