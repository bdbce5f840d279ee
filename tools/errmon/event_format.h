// event_format.h - errmon's own copy of a monitor event and its one-line
// renderings, plain or JSON.
//
// A callback copies what it was given (capture_event), so that the copy can
// be written later by another thread: the library's record is valid only
// during the call.
//
// Plain (strings quoted with C escapes so that an event stays on one line,
// a missing string is "-"):
//   2026-12-24T09:41:36.123456+01:00 console kern.err seq=1234 key="edac " file="/etc/viradode/edac.conf" msg="kern.err: EDAC MC0: 1 CE ..."
//   2026-12-24T09:41:40.000000+01:00 ecc ce=3 ue=0 "DIMM_A1" ce=2 ue=0 "mc0 (not attributed)" ce=1 ue=0
//   2026-12-24T09:41:44.000000+01:00 fma class="ereport.cpu.generic-x86.cache" event: name=value ...
// JSON, one object per line, the fields listed in errmon(1):
//   {"time":"...","family":"console","priority":3,"facility":"kern","level":"err","seq":1234,
//    "time_source":"kernel","key":"edac ","file":"...","msg":"..."}
//   {"time":"...","family":"ecc","time_source":"errmon","ce":3,"ue":0,
//    "modules":[{"controller":0,"label":"DIMM_A1","ce":2,"ue":0},...]}
//   (the snapshot object of ecc_format.h; a difference: its delta object)
//   {"time":"...","family":"fma","time_source":"log","class":"...","event":{"name":"value",...}}
// errmon run adds "before_start":true to what was logged before its command
// started, and "difference":true to an ECC entry that holds what changed
// since the snapshot before.
// JSON strings: control characters escaped, bytes that are not valid UTF-8
// become U+FFFD, each on its own.
#ifndef ERRMON_EVENT_FORMAT_H
#define ERRMON_EVENT_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "viradode.h"

namespace errmon {

// A JSON string literal, quotes included.
std::string json_string(std::string_view s);
// A plain quoted string with C escapes for '"', '\\' and control bytes.
std::string plain_string(std::string_view s);

// The per-module counters of a snapshot as the tables hold them: one entry
// per named module (ecc_format.h reads corrected and uncorrected apart).
struct ModuleCount {
    std::string name;
    std::vector<uint64_t> counts;
};
std::vector<ModuleCount> snapshot_modules(const kro_ecc_info_t *ei);
size_t snapshot_fma_events(const kro_ecc_info_t *ei);

using Pairs = std::vector<std::pair<std::string, std::string>>;
// The pairs of a fault event in order, as (name, value) texts; nested lists
// are rendered as {name=value ...}.
void nvlist_pairs(const struct nvlist *nvl, Pairs &out, int depth = 0);

// One memory module of an ECC event: its label (or "mcN (not attributed)"
// for what a controller counted without naming a module), corrected and
// uncorrected counts (signed changes in a difference).
struct EccLine {
    std::string name;
    int64_t ce = 0;
    int64_t ue = 0;
    long controller = -1;              // -1: not known
    std::optional<std::string> label;  // none: not attributed to a module
    bool gone = false;  // a difference's entry the newer snapshot lacks (ce/ue: its older counts)
};

enum class Family { Console, Ecc, Fma };
const char *family_name(Family f);

enum class TimeSource { Kernel, Log, Errmon };

struct Event {
    Family family = Family::Console;
    int64_t time_us = 0;  // wall clock, microseconds since the epoch
    TimeSource time_source = TimeSource::Errmon;
    int type = KRO_EM_GEN;  // the library's ev_type
    std::optional<unsigned> priority;  // syslog priority: facility << 3 | level
    std::optional<uint64_t> seq;       // the kernel's sequence number
    std::optional<std::string> key, file, msg;
    // ECC: the snapshot's (or difference's) totals and modules, and the
    // same as the fields of the snapshot and delta JSON objects
    // ("ce","ue","modules"; see ecc_format.h).
    int64_t ce = 0, ue = 0;
    std::vector<EccLine> modules;
    std::string ecc_json;
    // Fault manager: one report.
    std::string fault_class;
    Pairs fault;
    // errmon run: logged before the command started (--since-boot); an
    // ECC entry that holds what changed since the snapshot before.
    bool before_start = false;
    bool difference = false;
};

// An ECC event of a snapshot, or of the difference of two (errmon run).
Event ecc_snapshot_event(const kro_ecc_info_t *ei, int64_t time_us);
Event ecc_difference_event(const kro_ecc_info_t *older, const kro_ecc_info_t *newer, int64_t time_us);

// Copies of the library's event, stamped with its time: a console event
// read from the kernel log carries its record's own time, priority and
// sequence number (kro_em_event_record, so call it from the callback); a
// fault report the time the log gives it; anything else the time of the
// call.
// An ECC event whose snapshot holds fault reports gives one Event per report.
std::vector<Event> capture_events(const em_event_t *ev);

// Syslog names of a priority's facility and level ("kern", "err").
std::string facility_name(unsigned prio);
const char *level_name(unsigned prio);

// One line, without the newline.
std::string format_event(const Event &e, bool json);

// The syslog level an event is logged at where errmon's lines go to the
// journal (a "<N>" prefix): a matched console message at err or its own
// record's level when that is more severe; uncorrected memory errors,
// fault reports and lost records at err; corrected errors at warning.
int event_level(const Event &e);
inline constexpr int kLossLevel = 3;

// A loss of kernel log records, seen at time_us: n records in all since
// the last such line, the last loss between sequence numbers first (0: not
// known) and last.  One line, without the newline:
//   2026-12-24T09:41:36.123456+01:00 loss records=154 seq=1200-1353
//   {"time":"...","family":"loss","time_source":"errmon","records":154,"first_seq":1200,"last_seq":1353}
std::string format_loss(int64_t time_us, uint64_t n, uint64_t first, uint64_t last, bool json);

}  // namespace errmon

#endif
