// console_kmsg.h - the console-log driver on Linux: the kernel log /dev/kmsg.
//
// The library opens the log driver "/dev/log"; on Linux that is the kernel's
// record interface /dev/kmsg (looked up under the host's root).  Reading
// starts at the end of the kernel's ring buffer when the reader registers for
// console messages, so only messages logged from then on arrive.
//
// Each read(2) of /dev/kmsg yields one record:
//
//     "<prio>,<seq>,<usec>,<flags>[,...];<text>\n"
//     followed by optional continuation lines " KEY=value\n"
//
// A record reaches the reader as one text:
//
//     "<facility>.<level>: <text>"
//
// facility = prio >> 3, by its syslog name: kern user mail daemon auth syslog
// lpr news uucp cron authpriv ftp (0 to 11), local0 .. local7 (16 to 23);
// other facilities are written as their decimal number.  level = prio & 7:
// emerg alert crit err warning notice info debug.  Example:
//
//     "kern.err: EDAC MC0: 1 CE memory read error on DIMM_A1"
//
// The kernel's text is kept as it is, except that the kernel's escapes
// "\xNN" (two hex digits; the kernel writes control characters, bytes of 127
// and above and the backslash itself this way) are decoded back to the byte
// they stand for.  A decoded NUL stays in the text: the reader, which sees
// the text up to its first NUL, then sees only the part before it.  The
// continuation lines (the record's dictionary) are dropped.  A record whose
// header cannot be parsed (no ';' or no numeric prio) is delivered as its
// first line, decoded, without the "<facility>.<level>: " prefix.
//
// Each piece of text comes with the LogCtl of its record (host.h): the
// record's priority, sequence number and time stamp, LOGCTL_MORE while
// pieces of it are still to come.  A text longer than the reader's data
// limit arrives in pieces of at most that many bytes, one per getmsg; poll
// reports the descriptor ready while a piece is pending.  When the kernel
// overwrote records before they were read (read(2) answers EPIPE and moves
// on to the oldest record it still holds), the next record delivered
// carries LOGCTL_LOST; its sequence number tells the reader how many are
// gone.
#ifndef VIRADODE_CONSOLE_KMSG_H
#define VIRADODE_CONSOLE_KMSG_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vhost {

class LinuxHost;

// The header of one record: "<prio>,<seq>,<usec>,...".
struct KmsgRecordInfo {
    bool valid = false;
    unsigned prio = 0;  // facility << 3 | level
    uint64_t seq = 0;   // the kernel's sequence number
    uint64_t usec = 0;  // time stamp, microseconds since boot
};

// The header of a raw record; valid false when it cannot be parsed.
KmsgRecordInfo parse_kmsg_header(std::string_view raw);

// Syslog names of a priority's facility (null for one without a name) and
// level: "kern", "err".
const char *kmsg_facility_name(unsigned prio);
const char *kmsg_level_name(unsigned prio);

// The text of one raw /dev/kmsg record (as one read(2) returned it).
std::string render_kmsg_record(std::string_view raw);
// The same into out (its room reused).
void render_kmsg_record_into(std::string &out, std::string_view raw);

// Copy the next piece of rest (at most data_max bytes) into data; NUL
// terminated when shorter than data_max; never writes past data_max bytes.
// Returns the number of bytes of rest consumed (0 when data_max < 1).
size_t kmsg_copy_piece(std::string_view rest, char *data, int data_max);

// The read(2) the driver reads records with.  Tests replace it to give the
// answers of the kernel that a plain file never gives: EPIPE (records were
// overwritten before they were read) and EINVAL (the record does not fit the
// buffer; it stays there for a larger read).  Null restores read(2).
using KmsgReadFn = ssize_t (*)(int fd, void *buf, size_t len);
void kmsg_set_read(KmsgReadFn fn);

class KmsgConsole {
public:
    explicit KmsgConsole(LinuxHost &h) : host_(h) {}
    int open(const char *path);
    int register_console(int fd);
    int poll(int fd, int timeout_ms, short *revents);
    int getmsg(int fd, char *ctl, int ctl_max, char *data, int data_max, int *flags);
    int close(int fd);
    int64_t next_seq(int fd);

private:
    struct Reader {
        std::string pending;  // rest of a rendered record not yet delivered
        size_t offset = 0;
        std::vector<char> buf;  // read buffer, grown when a record needs it
        KmsgRecordInfo record;  // the record of pending
        bool lost = false;      // EPIPE since the last record delivered
        int64_t next_seq = -1;  // at registration: the next record's number
        std::string path;       // of the log
    };
    // The reader of fd, or null.  Each descriptor is used by one thread; the
    // lock guards only the map (its nodes do not move).
    Reader *find(int fd);

    LinuxHost &host_;
    std::mutex lock_;
    std::map<int, Reader> readers_;
};

}  // namespace vhost

#endif
