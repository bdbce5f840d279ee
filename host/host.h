// host.h - the one table of host operations that the library uses.
//
// The library core never calls the operating system directly: memory,
// message catalogs, files, the console-log driver, threads, the clock,
// system information, regular expressions, kernel memory and statistics and
// dynamic loading all go through the Host in force.  LinuxHost (the default)
// does the real job with Linux's own facilities; SimHost (tests) simulates
// every facility and injects failures.
//
// Failing operations leave their cause in errno, as the system calls they
// stand for do.
#ifndef VIRADODE_HOST_H
#define VIRADODE_HOST_H

#include <nl_types.h>

#include <cstddef>
#include <cstdint>

namespace vhost {

// Commands of sys_info.
inline constexpr int SI_MACHINE = 5;  // machine class, e.g. "qor4u"
inline constexpr int SI_RELEASE = 2;  // release, "major.minor"

// Console-log driver.
inline constexpr short LOG_POLLIN = 0x0001;

// The control part of a console message: log_getmsg writes it into ctl
// when ctl_max is at least its size (the reader's 24-byte control buffer),
// and zeroes ctl otherwise.  It names the kernel record the text (or the
// piece of it) was read from, so that the record travels with its text.
struct LogCtl {
    uint32_t lc_flags;  // LOGCTL_*
    uint32_t lc_prio;   // syslog priority: facility << 3 | level
    uint64_t lc_seq;    // the kernel's sequence number of the record
    uint64_t lc_usec;   // its time stamp, microseconds since boot
};
static_assert(sizeof(LogCtl) == 24, "the reader's control buffer holds one LogCtl");
// lc_prio, lc_seq and lc_usec describe a record (else nothing is known).
inline constexpr uint32_t LOGCTL_RECORD = 1u;
// More pieces of the same record follow (the text was longer than data_max).
inline constexpr uint32_t LOGCTL_MORE = 2u;
// Records before this one were overwritten by the kernel before they could
// be read; how many the sequence numbers tell.
inline constexpr uint32_t LOGCTL_LOST = 4u;

// One entry of a kernel name list: the caller fills n_name; kvm_nlist fills
// n_type (0: symbol absent) and n_value (its kernel address).  A list ends
// with an entry whose n_name is null.
struct NlistEntry {
    const char *n_name;
    uint64_t n_value;
    int n_type;
};

// One kernel statistic.  After kstat_read, ks_data points at its data block
// of ks_data_size bytes, owned by the host until kstat_close.  Named
// statistics are arrays of 48-byte elements with the value at offset 32.
struct Kstat {
    void *ks_data;
    size_t ks_data_size;
};
inline constexpr size_t KSTAT_NAMED_SIZE = 48;
inline constexpr size_t KSTAT_NAMED_VALUE_OFFSET = 32;

struct KstatCtl;  // opaque handle of kstat_open
struct File;      // opaque handle of file_open

class Host {
public:
    virtual ~Host() = default;

    // Memory (malloc semantics; ENOMEM on failure).
    virtual void *mem_alloc(size_t size) = 0;
    virtual void *mem_calloc(size_t n, size_t size) = 0;
    virtual void *mem_realloc(void *p, size_t size) = 0;
    virtual void mem_free(void *p) = 0;
    // Give the free pages of the heap back to the system (malloc_trim).
    virtual void mem_trim() = 0;

    // Message catalogs (catopen / catgets).
    virtual nl_catd cat_open(const char *name, int flag) = 0;
    virtual const char *cat_gets(nl_catd catd, int set, int id,
                                 const char *dflt) = 0;

    // Files: access(2) and reading text files line by line (fgets).
    virtual int file_access(const char *path, int mode) = 0;
    // mode "r"; EISDIR for a directory, EINVAL for what is no regular file
    virtual File *file_open(const char *path) = 0;
    virtual char *file_gets(File *f, char *buf, int size) = 0;
    virtual int file_close(File *f) = 0;

    // Console-log driver.  log_register_console fails with EBUSY while the
    // registration cannot be had (retryable) and with another errno when it
    // is refused.  log_poll returns 0 on time-out, 1 with *revents set, -1
    // on failure.  log_getmsg reads one message: at most data_max bytes of
    // text into data, NUL-terminated when shorter; a longer message arrives
    // in pieces, each with the LogCtl of its record in ctl.  Negative on
    // failure.  A descriptor opened and not registered reads the log from
    // its oldest record; then a piece with no LOGCTL_RECORD and an empty
    // text means nothing more is there.
    virtual int log_open(const char *path) = 0;
    virtual int log_register_console(int fd) = 0;
    virtual int log_poll(int fd, int timeout_ms, short *revents) = 0;
    virtual int log_getmsg(int fd, char *ctl, int ctl_max, char *data,
                           int data_max, int *flags) = 0;
    virtual int log_close(int fd) = 0;
    // The sequence number the next record read on a registered descriptor
    // will have unless records are lost first; -1 when the host cannot tell.
    virtual int64_t log_next_seq(int fd) { return (void)fd, -1; }

    // Threads: detached, default attributes.  0 or an error number.
    virtual int thread_create(void *(*fn)(void *), void *arg) = 0;

    // Clock: wall-clock seconds, sleeping, and the 26-byte ctime text.
    virtual int64_t time_now() = 0;
    virtual void sleep_ms(int64_t ms) = 0;
    virtual void ctime_text(int64_t t, char out[26]) = 0;

    // System information: SI_MACHINE or SI_RELEASE into buf (count bytes,
    // NUL-terminated when it fits).  Length of the answer, or -1.
    virtual long sys_info(int cmd, char *buf, long count) = 0;

    // Regular expressions in the key dialect (regcmp / regex).  re_compile
    // yields null for an invalid expression; re_match is 1 when the
    // expression matches somewhere in subject.
    virtual void *re_compile(const char *pattern) = 0;
    virtual int re_match(const void *compiled, const char *subject) = 0;
    virtual void re_free(void *compiled) = 0;

    // Shell-style pattern matching (gmatch): 1 on a match.
    virtual int glob_match(const char *pattern, const char *s) = 0;

    // Kernel memory.  kvm_open selects the running kernel; errprefix
    // prefixes the facility's own error reports.  kvm_kread returns the
    // number of bytes read, negative on error.
    virtual void *kvm_open(const char *errprefix) = 0;
    virtual int kvm_nlist(void *kd, NlistEntry *nl) = 0;
    virtual long kvm_kread(void *kd, uint64_t addr, void *buf, size_t n) = 0;

    // Kernel statistics.
    virtual KstatCtl *kstat_open() = 0;
    virtual Kstat *kstat_lookup(KstatCtl *kc, const char *module, int inst,
                                const char *name) = 0;
    virtual int kstat_read(KstatCtl *kc, Kstat *ks, void *buf) = 0;
    virtual int kstat_close(KstatCtl *kc) = 0;

    // The file that holds the fault manager's error log known as path
    // (the path itself unless the host keeps it elsewhere).  The text stays
    // valid for the life of the host.
    virtual const char *fm_errlog(const char *path) { return path; }
    // Why the fault manager is taken for absent though it may be there
    // (the host could not look), null when there is no such doubt.  Valid
    // for the life of the host.
    virtual const char *fm_off_reason() { return nullptr; }

    // Dynamic loading.  dl_path names the file that dl_open(path) loads on
    // this host (for messages about it); valid for the life of the host.
    virtual const char *dl_path(const char *path) { return path; }
    virtual void *dl_open(const char *path, int mode) = 0;
    virtual void *dl_sym(void *handle, const char *name) = 0;
    virtual int dl_close(void *handle) = 0;
};

// The host in force: LinuxHost unless a test installed another one.
Host &host();
// Install a host (null: back to the default).  Only while no monitor runs.
void set_host(Host *h);

}  // namespace vhost

#endif
