// sim_fm.h - the simulated fault manager: its presence, its log library and
// its error log.
//
// The library loads the log library by its host path and opens the error
// log by its fixed host path.  The simulation points the first at a real
// shared object (the one the build made, or a broken variant) and the
// second at a log file of the test's own: the fmd_log_open that dl_sym
// hands out is a trampoline that opens the test's log in place of the
// host's one.
#ifndef VIRADODE_SIM_FM_H
#define VIRADODE_SIM_FM_H

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vhost {

class SimHost;

class SimFm {
public:
    static constexpr const char *kFmdPath = "/usr/lib/fm/fmd/fmd";
    static constexpr const char *kLogLibPath = "/usr/lib/fm/libfmd_log.so";
    static constexpr const char *kErrlogPath = "/var/fm/fmd/errlog";

    SimFm();
    ~SimFm();

    // Paths that dl_open loads instead of the host path asked for.
    void map_library(const std::string &host_path, const std::string &real_path);

    // Where the simulated host keeps its log library: the file that
    // dl_path names for kLogLibPath ("": kLogLibPath itself).  What dl_open
    // loads is still what map_library says.
    void set_library_place(const std::string &path);
    const char *dl_path(const char *path);

    // The log file that fmd_log_open of the host's error log opens instead
    // ("" : the host path itself).
    void set_errlog(const std::string &path);
    std::string errlog();

    // Called inside every dl_open, found or not, before it loads (e.g. to
    // hold the load until other threads have arrived).
    void set_dl_open_hook(std::function<void()> hook);

    // What the library did: loads, unloads and the names looked up.
    int dl_open_count() const { return dl_opens_.load(); }
    int dl_close_count() const { return dl_closes_.load(); }
    std::vector<std::string> dl_sym_names();

    void *dl_open(const char *path, int mode);
    void *dl_sym(void *handle, const char *name);
    int dl_close(void *handle);

private:
    std::mutex lock_;
    std::map<std::string, std::string> libs_;
    std::string errlog_;
    std::string place_;
    std::function<void()> hook_;
    std::vector<std::string> syms_;
    std::atomic<int> dl_opens_{0};
    std::atomic<int> dl_closes_{0};
};

// The fault manager installed (its daemon's file present) or not, for
// kro_is_fma_enabled.
void sim_fm_set_present(SimHost &h, bool present);

// Installed, with the log library the build made and the test's error log.
void sim_fm_install(SimHost &h, const std::string &log_library, const std::string &errlog);

}  // namespace vhost

#endif
