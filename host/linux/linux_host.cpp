// LinuxHost: memory, catalogs, files, threads, clock, system information,
// patterns and dynamic loading.  The console (console_kmsg.cpp) and the
// kernel statistics (edac_kstat.cpp) live in files of their own.
#include "linux_host.h"
#include "enomem.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console_kmsg.h"
#include "edac_kstat.h"
#include "ras_source.h"
#include "regdialect.h"

namespace vhost {

LinuxHost::LinuxHost(std::string root)
    : root_(root.empty() ? std::string("/") : std::move(root)),
      console_(std::make_unique<KmsgConsole>(*this)),
      edac_(std::make_unique<EdacKstat>(host_path(edac::MC_PATH))),
      ras_(std::make_unique<RasSource>(root_)) {}

LinuxHost::~LinuxHost() = default;

std::string LinuxHost::host_path(const char *path) const {
    if (root_ == "/" || path == nullptr || path[0] != '/') return path ? path : "";
    std::string r = root_;
    if (r.back() == '/') r.pop_back();
    return r + path;
}

void *LinuxHost::mem_alloc(size_t size) { return std::malloc(size); }
void *LinuxHost::mem_calloc(size_t n, size_t size) { return std::calloc(n, size); }
void *LinuxHost::mem_realloc(void *p, size_t size) { return std::realloc(p, size); }
void LinuxHost::mem_free(void *p) { std::free(p); }
void LinuxHost::mem_trim() { malloc_trim(0); }

nl_catd LinuxHost::cat_open(const char *name, int flag) {
    nl_catd cat = catopen(name, flag);
#ifdef VIRADODE_CATALOG_PATH
    // Found by name only under /usr and in the C locale; the install
    // location of the library's own catalog serves any prefix and locale.
    if (cat == reinterpret_cast<nl_catd>(-1) && std::strcmp(name, "viradode.msg") == 0)
        cat = catopen(VIRADODE_CATALOG_PATH, flag);
#endif
    return cat;
}

const char *LinuxHost::cat_gets(nl_catd catd, int set, int id, const char *dflt) {
    if (catd == reinterpret_cast<nl_catd>(-1)) return dflt;
    return catgets(catd, set, id, dflt);
}

// The fault manager's daemon "is installed" exactly when rasdaemon's
// database is the source of the error log (ras_source.h).
int LinuxHost::file_access(const char *path, int mode) {
    if (path != nullptr && std::strcmp(path, kFmdDaemonPath) == 0) {
        if (!ras_->db().empty()) return 0;
        errno = ENOENT;
        return -1;
    }
    return access(path, mode);
}

const char *LinuxHost::fm_errlog(const char *path) {
    if (path != nullptr && std::strcmp(path, kFmdErrlogHostPath) == 0 && !ras_->db().empty())
        return ras_->db().c_str();
    return path;
}

const char *LinuxHost::fm_off_reason() {
    const std::string &why = ras_->why_off();
    return why.empty() ? nullptr : why.c_str();
}

File *LinuxHost::file_open(const char *path) {
    // Opening never waits (on a FIFO); only a regular file is read: a
    // directory is EISDIR, anything else (a FIFO, a device) EINVAL.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    FILE *f = err == 0 ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        if (err == 0) err = errno;
        ::close(fd);
        errno = err;
    }
    return reinterpret_cast<File *>(f);
}

char *LinuxHost::file_gets(File *f, char *buf, int size) {
    return std::fgets(buf, size, reinterpret_cast<FILE *>(f));
}

int LinuxHost::file_close(File *f) { return std::fclose(reinterpret_cast<FILE *>(f)); }

int LinuxHost::log_open(const char *path) {
    return or_enomem([&] { return console_->open(path); }, -1);
}
int LinuxHost::log_register_console(int fd) {
    return or_enomem([&] { return console_->register_console(fd); }, -1);
}
int LinuxHost::log_poll(int fd, int timeout_ms, short *revents) {
    return or_enomem([&] { return console_->poll(fd, timeout_ms, revents); }, -1);
}
int LinuxHost::log_getmsg(int fd, char *ctl, int ctl_max, char *data, int data_max,
                          int *flags) {
    return or_enomem([&] { return console_->getmsg(fd, ctl, ctl_max, data, data_max, flags); }, -1);
}
int LinuxHost::log_close(int fd) {
    return or_enomem([&] { return console_->close(fd); }, -1);
}
int64_t LinuxHost::log_next_seq(int fd) {
    return or_enomem([&] { return console_->next_seq(fd); }, int64_t{-1});
}

int LinuxHost::thread_create(void *(*fn)(void *), void *arg) {
    // The library's threads take no signal of the process: they start with
    // every signal blocked, which the caller's thread does only for the
    // moment of the creation, so a client needs no mask of its own.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    int rc = pthread_create(&t, nullptr, fn, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc == 0) pthread_detach(t);
    return rc;
}

int64_t LinuxHost::time_now() { return static_cast<int64_t>(std::time(nullptr)); }

void LinuxHost::sleep_ms(int64_t ms) {
    if (ms <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void LinuxHost::ctime_text(int64_t t, char out[26]) {
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    if (ctime_r(&tt, buf) == nullptr) buf[0] = '\0';
    size_t n = strnlen(buf, 25);  // the 26-byte slot: 24 characters, newline, NUL
    std::memcpy(out, buf, n);
    out[n] = '\0';
}

long LinuxHost::sys_info(int cmd, char *buf, long count) {
    return or_enomem([&] { return sys_info_text(cmd, buf, count); }, -1L);
}

long LinuxHost::sys_info_text(int cmd, char *buf, long count) {
    std::string answer;
    if (edac_->present() || !ras_->db().empty()) {
        // Where EDAC memory controllers exist the counters are served as
        // per-module kernel statistics, the way a "qor4u" host of release
        // "5.9" offers them; where rasdaemon records, snapshots come from
        // its database, the fault-manager source of such a host.
        if (cmd == SI_MACHINE) answer = "qor4u";
        else if (cmd == SI_RELEASE) answer = "5.9";
    }
    if (answer.empty()) {
        struct utsname u;
        if (uname(&u) != 0) return -1;
        if (cmd == SI_MACHINE) answer = u.machine;
        else if (cmd == SI_RELEASE) answer = u.release;
        else {
            errno = EINVAL;
            return -1;
        }
    }
    if (buf != nullptr && count > 0) {
        std::snprintf(buf, static_cast<size_t>(count), "%s", answer.c_str());
    }
    return static_cast<long>(answer.size() + 1);
}

void *LinuxHost::re_compile(const char *pattern) { return regdialect::compile(pattern); }
int LinuxHost::re_match(const void *compiled, const char *subject) {
    return regdialect::match(compiled, subject);
}
void LinuxHost::re_free(void *compiled) { regdialect::release(compiled); }

int LinuxHost::glob_match(const char *pattern, const char *s) {
    if (pattern == nullptr || s == nullptr) return 0;
    return fnmatch(pattern, s, 0) == 0 ? 1 : 0;
}

void *LinuxHost::kvm_open(const char *) {
    errno = ENOSYS;  // kernel memory access is not offered on Linux
    return nullptr;
}
int LinuxHost::kvm_nlist(void *, NlistEntry *nl) {
    for (; nl != nullptr && nl->n_name != nullptr; ++nl) {
        nl->n_type = 0;
        nl->n_value = 0;
    }
    return -1;
}
long LinuxHost::kvm_kread(void *, uint64_t, void *, size_t) {
    errno = ENOSYS;
    return -1;
}

KstatCtl *LinuxHost::kstat_open() {
    return or_enomem([&] { return edac_->open(); }, static_cast<KstatCtl *>(nullptr));
}
Kstat *LinuxHost::kstat_lookup(KstatCtl *kc, const char *module, int inst,
                               const char *name) {
    return or_enomem([&] { return edac_->lookup(kc, module, inst, name); }, static_cast<Kstat *>(nullptr));
}
int LinuxHost::kstat_read(KstatCtl *kc, Kstat *ks, void *buf) {
    return or_enomem([&] { return edac_->read(kc, ks, buf); }, -1);
}
int LinuxHost::kstat_close(KstatCtl *kc) {
    return or_enomem([&] { return edac_->close(kc); }, -1);
}

// The fault manager's log library is the one installed beside this library
// (no fixed system path on Linux), found once.
const char *LinuxHost::dl_path(const char *path) {
    if (path == nullptr || std::strcmp(path, kFmdLogLibHostPath) != 0) return path;
    static const std::string beside = [] {
        try {
            return log_library_beside(reinterpret_cast<const void *>(&log_library_beside));
        } catch (...) {
            return std::string();
        }
    }();
    return beside.empty() ? path : beside.c_str();
}

void *LinuxHost::dl_open(const char *path, int mode) {
    return or_enomem(
        [&] {
            std::string p = path != nullptr && std::strcmp(path, kFmdLogLibHostPath) == 0 ? dl_path(path)
                                                                                          : host_path(path);
            return dlopen(p.c_str(), mode);
        },
        static_cast<void *>(nullptr));
}
void *LinuxHost::dl_sym(void *handle, const char *name) { return dlsym(handle, name); }
int LinuxHost::dl_close(void *handle) { return dlclose(handle); }

// ------------------------------------------------------------ host in force

namespace {
std::atomic<Host *> g_host{nullptr};
}

Host &host() {
    Host *h = g_host.load(std::memory_order_acquire);
    if (h != nullptr) return *h;
    static LinuxHost linux_host;  // the default host of the library
    return linux_host;
}

void set_host(Host *h) { g_host.store(h, std::memory_order_release); }

}  // namespace vhost
