// LinuxHost: memory, catalogs, files, threads, clock, system information,
// patterns and dynamic loading.  The console (console_kmsg.cpp) and the
// kernel statistics (edac_kstat.cpp) live in files of their own.
#include "linux_host.h"

#include <dlfcn.h>
#include <fnmatch.h>
#include <malloc.h>
#include <pthread.h>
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
#include "regdialect.h"

namespace vhost {

LinuxHost::LinuxHost(std::string root)
    : root_(root.empty() ? std::string("/") : std::move(root)),
      console_(std::make_unique<KmsgConsole>(*this)),
      edac_(std::make_unique<EdacKstat>(host_path(edac::MC_PATH))) {}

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

nl_catd LinuxHost::cat_open(const char *name, int flag) { return catopen(name, flag); }

const char *LinuxHost::cat_gets(nl_catd catd, int set, int id, const char *dflt) {
    if (catd == reinterpret_cast<nl_catd>(-1)) return dflt;
    return catgets(catd, set, id, dflt);
}

int LinuxHost::file_access(const char *path, int mode) { return access(path, mode); }

File *LinuxHost::file_open(const char *path) {
    return reinterpret_cast<File *>(std::fopen(path, "r"));
}

char *LinuxHost::file_gets(File *f, char *buf, int size) {
    return std::fgets(buf, size, reinterpret_cast<FILE *>(f));
}

int LinuxHost::file_close(File *f) { return std::fclose(reinterpret_cast<FILE *>(f)); }

int LinuxHost::log_open(const char *path) { return console_->open(path); }
int LinuxHost::log_register_console(int fd) { return console_->register_console(fd); }
int LinuxHost::log_poll(int fd, int timeout_ms, short *revents) {
    return console_->poll(fd, timeout_ms, revents);
}
int LinuxHost::log_getmsg(int fd, char *ctl, int ctl_max, char *data, int data_max,
                          int *flags) {
    return console_->getmsg(fd, ctl, ctl_max, data, data_max, flags);
}
int LinuxHost::log_close(int fd) { return console_->close(fd); }

int LinuxHost::thread_create(void *(*fn)(void *), void *arg) {
    pthread_t t;
    int rc = pthread_create(&t, nullptr, fn, arg);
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
    std::string answer;
    if (edac_->present()) {
        // Where EDAC memory controllers exist the counters are served as
        // per-module kernel statistics, the way a "qor4u" host of release
        // "5.9" offers them.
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

KstatCtl *LinuxHost::kstat_open() { return edac_->open(); }
Kstat *LinuxHost::kstat_lookup(KstatCtl *kc, const char *module, int inst,
                               const char *name) {
    return edac_->lookup(kc, module, inst, name);
}
int LinuxHost::kstat_read(KstatCtl *kc, Kstat *ks, void *buf) {
    return edac_->read(kc, ks, buf);
}
int LinuxHost::kstat_close(KstatCtl *kc) { return edac_->close(kc); }

void *LinuxHost::dl_open(const char *path, int mode) {
    std::string p = host_path(path);
    return dlopen(p.c_str(), mode);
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
