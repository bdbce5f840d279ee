// The fault manager of the Linux host (see ras_source.h for the rule).
#include "ras_source.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kernel_file.h"

namespace vhost {

namespace {

std::string under(const std::string &root, const char *path) {
    if (root.empty() || root == "/") return path;
    std::string r = root;
    if (r.back() == '/') r.pop_back();
    return r + path;
}

bool all_digits(const char *s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// True when one of the descriptors in fd_dir is the file (dev, ino);
// *err the error of a directory that cannot be listed, else 0.
bool holds_open(const std::string &fd_dir, dev_t dev, ino_t ino, int *err) {
    *err = 0;
    DIR *d = opendir(fd_dir.c_str());
    if (d == nullptr) {
        *err = errno;
        return false;
    }
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        struct stat sb;
        if (stat((fd_dir + "/" + e->d_name).c_str(), &sb) == 0 && sb.st_dev == dev && sb.st_ino == ino) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// The name of a process: the first line of its comm file.
std::string process_name(const std::string &pid_dir) {
    std::string comm;
    if (!read_kernel_file(pid_dir + "/comm", 64, comm)) return "";
    return comm.substr(0, comm.find('\n'));
}

}  // namespace

bool rasdaemon_recording(const std::string &root, const std::string &db, std::string *why) {
    if (why != nullptr) why->clear();
    struct stat db_st;
    if (stat(db.c_str(), &db_st) != 0 || !S_ISREG(db_st.st_mode)) return false;
    const std::string proc = under(root, "/proc");
    DIR *d = opendir(proc.c_str());
    if (d == nullptr) return false;
    bool recording = false;
    while (struct dirent *e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        const std::string pid_dir = proc + "/" + e->d_name;
        if (process_name(pid_dir) != "rasdaemon") continue;
        int err = 0;
        if (holds_open(pid_dir + "/fd", db_st.st_dev, db_st.st_ino, &err)) {
            recording = true;
            break;
        }
        // Without the right to look at another process's descriptors
        // (CAP_SYS_PTRACE, for a process with more capabilities than this
        // one) a recording rasdaemon cannot be told from an idle one.
        if (err != 0 && why != nullptr && why->empty())
            *why = "rasdaemon (process " + std::string(e->d_name) + ") may be recording into " + db +
                   ", but its open files cannot be looked at (" + pid_dir + "/fd: " + std::strerror(err) +
                   (err == EACCES || err == EPERM ? "; CAP_SYS_PTRACE is needed" : "") + ")";
    }
    closedir(d);
    return recording;
}

const std::string &RasSource::db() {
    std::call_once(once_, [this] {
        try {
            const char *env = std::getenv(kRasDbEnv);
            if (env != nullptr) {
                db_ = env;  // empty: off
                return;
            }
            std::string def = under(root_, kRasDefaultDb);
            if (rasdaemon_recording(root_, def, &why_off_)) {
                db_ = def;
                why_off_.clear();
            }
        } catch (...) {
            db_.clear();  // no memory to look: no fault manager
            why_off_.clear();
        }
    });
    return db_;
}

std::string log_library_beside(const void *addr) {
    Dl_info info;
    if (dladdr(addr, &info) == 0 || info.dli_fname == nullptr) return {};
    const char *slash = std::strrchr(info.dli_fname, '/');
    if (slash == nullptr) return {};
    const std::string dir(info.dli_fname, static_cast<size_t>(slash - info.dli_fname));
    // The library: fm/ beside it.  A program built with the library inside
    // it: fm/ one level up in the build tree, the library directory of the
    // install relative to the program's.
    const std::string candidates[] = {
        dir + "/fm/libfmd_log.so",
        dir + "/../fm/libfmd_log.so",
#ifdef VIRADODE_FMDLOG_FROM_BINDIR
        dir + "/" VIRADODE_FMDLOG_FROM_BINDIR "/libfmd_log.so",
#endif
    };
    for (const std::string &c : candidates)
        if (access(c.c_str(), F_OK) == 0) return c;
    return candidates[0];
}

}  // namespace vhost
