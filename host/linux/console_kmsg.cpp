// The console-log driver on Linux: /dev/kmsg.
#include "console_kmsg.h"

#include <cerrno>

#include "linux_host.h"

namespace vhost {

int KmsgConsole::open(const char *) {
    errno = ENOENT;
    return -1;
}
int KmsgConsole::register_console(int) {
    errno = EINVAL;
    return -1;
}
int KmsgConsole::poll(int, int, short *) {
    errno = EINVAL;
    return -1;
}
int KmsgConsole::getmsg(int, char *, int, char *, int, int *) {
    errno = EINVAL;
    return -1;
}
int KmsgConsole::close(int) { return 0; }

}  // namespace vhost
