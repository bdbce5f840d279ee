// Reading one small file of sysfs or /proc (see kernel_file.h).
#include "kernel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vhost {

// Clears out before opening, so a failed open leaves it empty, while a failed read leaves the
// bytes gathered before the error.
bool read_kernel_file(const std::string &path, size_t max, std::string &out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    if (err != 0) {
        ::close(fd);
        // Set after close, which may itself change errno.
        errno = err;
        return false;
    }
    char buf[4096];
    size_t want = std::min(max, sizeof buf);
    size_t got = 0;
    bool ok = true;
    // A read may return less than asked, so it repeats until want bytes or end of file: with max
    // 64 and a 20-byte file, 20, then 0.
    while (got < want) {
        ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Saved before close and assign can disturb it; used only when a read failed.
    err = errno;
    ::close(fd);
    out.assign(buf, got);
    if (!ok) errno = err;
    return ok;
}

}  // namespace vhost
