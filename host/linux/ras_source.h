// ras_source.h - the fault manager of the Linux host: rasdaemon's error
// database, and the place of the fault manager's log library.
//
// Which database is the fault manager's error log, decided once per host:
//  1. VIRADODE_RAS_DB=PATH (not empty): that database, whether rasdaemon
//     runs or not (tests, copies, non-default installs).  It is the source
//     even while the file does not exist yet: reading it then fails with
//     the reason, as for any missing log.
//  2. VIRADODE_RAS_DB= (set, empty): none; the fault manager is off.
//  3. Unset: rasdaemon's default database "/var/lib/rasdaemon/ras-mc_event.db"
//     (under the host's root), but only while rasdaemon is recording into
//     it: a running process named "rasdaemon" (/proc/PID/comm) holds that
//     very file open (one of /proc/PID/fd/* has its device and inode).
//     rasdaemon installed but stopped, crashed, or running without --record
//     leaves a database that nothing adds to: not a source, so ECC monitors
//     keep their console and counter threads instead of watching a stale
//     log.  Only root may look at rasdaemon's descriptors and read its
//     database (its directory is root's only), so for other users the
//     fault manager is off.  So is it for root without CAP_SYS_PTRACE (a
//     service with a reduced capability set): the kernel then hides the
//     descriptors of a process that holds more capabilities.  Where a
//     process named rasdaemon runs but its descriptors cannot be looked at,
//     the reason is kept (why_off) for the caller to report.
#ifndef VIRADODE_RAS_SOURCE_H
#define VIRADODE_RAS_SOURCE_H

#include <mutex>
#include <string>

namespace vhost {

inline constexpr const char *kRasDefaultDb = "/var/lib/rasdaemon/ras-mc_event.db";
inline constexpr const char *kRasDbEnv = "VIRADODE_RAS_DB";

class RasSource {
public:
    explicit RasSource(std::string root) : root_(std::move(root)) {}

    // The database served as the error log, "" when there is none.
    const std::string &db();
    // Why there is none though rasdaemon runs, "" otherwise (after db()).
    const std::string &why_off() {
        db();
        return why_off_;
    }

private:
    std::string root_;
    std::once_flag once_;
    std::string db_;
    std::string why_off_;
};

// True when a process named rasdaemon under root's /proc holds db open.
// why (when given): "" or, when such a process's descriptors could not be
// listed, a sentence naming the process, the directory and the error.
bool rasdaemon_recording(const std::string &root, const std::string &db, std::string *why = nullptr);

// The log library installed for the library (or program) that holds addr:
// "fm/libfmd_log.so" in that library's own directory, the place the build
// tree and the install both give it.  "" when addr's file is not known.
std::string log_library_beside(const void *addr);

}  // namespace vhost

#endif
