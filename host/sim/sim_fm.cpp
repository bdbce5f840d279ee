// The simulated fault manager.
#include "sim_fm.h"

#include <dlfcn.h>

#include <cerrno>

namespace vhost {

void SimFm::map_library(const std::string &host_path, const std::string &real_path) {
    std::lock_guard<std::mutex> g(lock_);
    libs_[host_path] = real_path;
}

void *SimFm::dl_open(const char *path, int mode) {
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

void *SimFm::dl_sym(void *handle, const char *name) { return dlsym(handle, name); }
int SimFm::dl_close(void *handle) { return dlclose(handle); }

}  // namespace vhost
