// sim_fm.h - the simulated fault manager: its presence, its log library and
// its error log.
#ifndef VIRADODE_SIM_FM_H
#define VIRADODE_SIM_FM_H

#include <map>
#include <mutex>
#include <string>

namespace vhost {

class SimFm {
public:
    // Paths that dl_open loads instead of the host path asked for.
    void map_library(const std::string &host_path, const std::string &real_path);

    void *dl_open(const char *path, int mode);
    void *dl_sym(void *handle, const char *name);
    int dl_close(void *handle);

private:
    std::mutex lock_;
    std::map<std::string, std::string> libs_;
};

}  // namespace vhost

#endif
