// linux_host.h - the host operations done with Linux's own facilities.
//
//  console-log driver   /dev/kmsg, one rendered record per message
//  kernel statistics    EDAC counters under <root>/sys/devices/system/edac
//  kernel memory        not offered (kvm_open fails with ENOSYS)
//  system information   uname(2); a "qor4u" host of release "5.9" where
//                       EDAC memory controllers are present
//  regular expressions  the key dialect translated to POSIX extended ones
//  dynamic loading      dlopen(3); the fault manager's log library from
//                       fm/ beside the library
//  fault manager        rasdaemon's error database while rasdaemon records
//                       (or VIRADODE_RAS_DB): ras_source.h
#ifndef VIRADODE_LINUX_HOST_H
#define VIRADODE_LINUX_HOST_H

#include <memory>
#include <string>

#include "host.h"

namespace vhost {

class KmsgConsole;  // console_kmsg.cpp
class EdacKstat;    // edac_kstat.cpp
class RasSource;    // ras_source.cpp

// The fault manager's host paths as the library asks for them.
inline constexpr const char *kFmdDaemonPath = "/usr/lib/fm/fmd/fmd";
inline constexpr const char *kFmdLogLibHostPath = "/usr/lib/fm/libfmd_log.so";
inline constexpr const char *kFmdErrlogHostPath = "/var/fm/fmd/errlog";

class LinuxHost : public Host {
public:
    // root: directory under which /dev, /sys and the other host paths are
    // looked up ("/" on a real machine; a test's fake tree otherwise).
    explicit LinuxHost(std::string root = "/");
    ~LinuxHost() override;

    const std::string &root() const { return root_; }
    // Path of a host file under root.
    std::string host_path(const char *path) const;

    void *mem_alloc(size_t size) override;
    void *mem_calloc(size_t n, size_t size) override;
    void *mem_realloc(void *p, size_t size) override;
    void mem_free(void *p) override;
    void mem_trim() override;

    nl_catd cat_open(const char *name, int flag) override;
    const char *cat_gets(nl_catd catd, int set, int id,
                         const char *dflt) override;

    int file_access(const char *path, int mode) override;
    File *file_open(const char *path) override;
    char *file_gets(File *f, char *buf, int size) override;
    int file_close(File *f) override;

    int log_open(const char *path) override;
    int log_register_console(int fd) override;
    int log_poll(int fd, int timeout_ms, short *revents) override;
    int log_getmsg(int fd, char *ctl, int ctl_max, char *data, int data_max,
                   int *flags) override;
    int log_close(int fd) override;
    int64_t log_next_seq(int fd) override;

    int thread_create(void *(*fn)(void *), void *arg) override;

    int64_t time_now() override;
    void sleep_ms(int64_t ms) override;
    void ctime_text(int64_t t, char out[26]) override;

    long sys_info(int cmd, char *buf, long count) override;

    void *re_compile(const char *pattern) override;
    int re_match(const void *compiled, const char *subject) override;
    void re_free(void *compiled) override;

    int glob_match(const char *pattern, const char *s) override;

    void *kvm_open(const char *errprefix) override;
    int kvm_nlist(void *kd, NlistEntry *nl) override;
    long kvm_kread(void *kd, uint64_t addr, void *buf, size_t n) override;

    KstatCtl *kstat_open() override;
    Kstat *kstat_lookup(KstatCtl *kc, const char *module, int inst,
                        const char *name) override;
    int kstat_read(KstatCtl *kc, Kstat *ks, void *buf) override;
    int kstat_close(KstatCtl *kc) override;

    const char *fm_errlog(const char *path) override;
    const char *fm_off_reason() override;
    const char *dl_path(const char *path) override;
    void *dl_open(const char *path, int mode) override;
    void *dl_sym(void *handle, const char *name) override;
    int dl_close(void *handle) override;

private:
    long sys_info_text(int cmd, char *buf, long count);

    std::string root_;
    std::unique_ptr<KmsgConsole> console_;
    std::unique_ptr<EdacKstat> edac_;
    std::unique_ptr<RasSource> ras_;
};

}  // namespace vhost

#endif
