// The simulated fault manager.
#include "sim_fm.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "fmd_log.h"
#include "sim_host.h"

namespace vhost {

namespace {

// The real function's own type: a call through another one is undefined.
using OpenFn = fmd_log_t *(*)(int, const char *, int *);

// The one SimFm whose trampoline is in use, the real fmd_log_open and the
// handle of the library it is in (closing that handle forgets it).
std::mutex g_lock;
SimFm *g_fm = nullptr;
OpenFn g_real_open = nullptr;
void *g_real_handle = nullptr;

fmd_log_t *trampoline_open(int version, const char *path, int *errp) {
    OpenFn real;
    std::string log;
    {
        std::lock_guard<std::mutex> g(g_lock);
        real = g_real_open;
        if (g_fm != nullptr) log = g_fm->errlog();
    }
    if (real == nullptr) {
        if (errp != nullptr) *errp = ENOSYS;
        return nullptr;
    }
    if (path != nullptr && !log.empty() && std::strcmp(path, SimFm::kErrlogPath) == 0)
        path = log.c_str();
    return real(version, path, errp);
}

}  // namespace

SimFm::SimFm() = default;

SimFm::~SimFm() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_fm == this) g_fm = nullptr;
}

void SimFm::map_library(const std::string &host_path, const std::string &real_path) {
    std::lock_guard<std::mutex> g(lock_);
    libs_[host_path] = real_path;
}

void SimFm::set_library_place(const std::string &path) {
    std::lock_guard<std::mutex> g(lock_);
    place_ = path;
}

const char *SimFm::dl_path(const char *path) {
    std::lock_guard<std::mutex> g(lock_);
    return path != nullptr && !place_.empty() && std::strcmp(path, kLogLibPath) == 0 ? place_.c_str() : path;
}

void SimFm::set_errlog(const std::string &path) {
    std::lock_guard<std::mutex> g(lock_);
    errlog_ = path;
}

std::string SimFm::errlog() {
    std::lock_guard<std::mutex> g(lock_);
    return errlog_;
}

void SimFm::set_dl_open_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(lock_);
    hook_ = std::move(hook);
}

std::vector<std::string> SimFm::dl_sym_names() {
    std::lock_guard<std::mutex> g(lock_);
    return syms_;
}

void *SimFm::dl_open(const char *path, int mode) {
    ++dl_opens_;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(lock_);
        hook = hook_;
    }
    if (hook) hook();  // a load that fails takes its time too
    std::string real;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = libs_.find(path ? path : "");
        if (it == libs_.end()) {
            errno = ENOENT;
            return nullptr;  // nothing is installed on the simulated host
        }
        real = it->second;
    }
    return dlopen(real.c_str(), mode);
}

void *SimFm::dl_sym(void *handle, const char *name) {
    {
        std::lock_guard<std::mutex> g(lock_);
        syms_.push_back(name ? name : "");
    }
    void *sym = dlsym(handle, name);
    if (sym == nullptr || name == nullptr || std::strcmp(name, "fmd_log_open") != 0) return sym;
    std::lock_guard<std::mutex> g(g_lock);
    g_fm = this;
    g_real_open = reinterpret_cast<OpenFn>(sym);
    g_real_handle = handle;
    return reinterpret_cast<void *>(&trampoline_open);
}

int SimFm::dl_close(void *handle) {
    ++dl_closes_;
    {
        // The trampoline must not call into a library that may be gone.
        std::lock_guard<std::mutex> g(g_lock);
        if (handle != nullptr && handle == g_real_handle) {
            g_real_open = nullptr;
            g_real_handle = nullptr;
        }
    }
    return dlclose(handle);
}

void sim_fm_set_present(SimHost &h, bool present) { h.set_path_present(SimFm::kFmdPath, present); }

void sim_fm_install(SimHost &h, const std::string &log_library, const std::string &errlog) {
    sim_fm_set_present(h, true);
    h.fm.map_library(SimFm::kLogLibPath, log_library);
    h.fm.set_errlog(errlog);
}

}  // namespace vhost
