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
    virtual File *file_open(const char *path) = 0;  // mode "r"; EISDIR for a directory
    virtual char *file_gets(File *f, char *buf, int size) = 0;
    virtual int file_close(File *f) = 0;

    // Console-log driver.  log_register_console fails with EBUSY while the
    // registration cannot be had (retryable) and with another errno when it
    // is refused.  log_poll returns 0 on time-out, 1 with *revents set, -1
    // on failure.  log_getmsg reads one message: at most data_max bytes of
    // text into data, NUL-terminated when shorter; a longer message arrives
    // in pieces.  Negative on failure.
    virtual int log_open(const char *path) = 0;
    virtual int log_register_console(int fd) = 0;
    virtual int log_poll(int fd, int timeout_ms, short *revents) = 0;
    virtual int log_getmsg(int fd, char *ctl, int ctl_max, char *data,
                           int data_max, int *flags) = 0;
    virtual int log_close(int fd) = 0;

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
