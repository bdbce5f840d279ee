// edac_kstat.h - kernel statistics of memory ECC counters served from EDAC.
//
// Linux reports memory errors through EDAC, under
// <root>/sys/devices/system/edac/mc/mc<N>/.  Each entry found there becomes
// one statistic "mm":<i>:"ecc-info" (named values: the entry's name as a
// string, its corrected count, its uncorrected count, and 0), and
// "unix":0:"ecc-info" says how many there are (named values: layout version
// 2, capacity and entry count, both the number of entries).
//
// Entries, per controller in numeric order of the controllers:
//  - one per memory module, in the order the modules are first met:
//      dimm<M>/ or rank<M>/ directories with dimm_ce_count/dimm_ue_count;
//      else the legacy csrow<K>/ rows: ch<J>_ce_count per channel, and the
//      row's ce_count/ue_count, whose part not counted per channel goes to
//      the row's module (one module on the row), else to an entry of the
//      row ("A or B", or "mc<N> csrow <K>");
//      else dimm<M>/ or rank<M>/ directories without counters (0 each);
//    entries of one controller with the same label are one module;
//  - last, the entry named "mc<N>": what the controller counted and did not
//    attribute to a module, that is its ce_count/ue_count minus the sum of
//    its modules (never negative), or its ce_noinfo_count/ue_noinfo_count
//    where it has no totals.
// So the corrected and uncorrected counts of a controller's entries add up
// to the controller's own ce_count and ue_count.  The modules are read
// between two readings of the controller's totals, again while these differ
// (an error counted meanwhile), a few times at most.
//
// A module's label is its dimm_label (ch<J>_dimm_label) when the platform
// set one; otherwise, as for the kernel's own default "mc#0channel#0slot#1",
// its dimm_location normalized: "mc0 channel 0 slot 1".  Labels are cut to
// 59 bytes (at a character boundary), the size of a snapshot entry's name.
//
// Counter resets: a controller whose seconds_since_reset or whose totals
// went down was reset (reset_counters, or its driver loaded again).  What
// its entries counted before is carried over, so the counts served never go
// down in the life of this object and a difference of two snapshots is
// never negative or huge.  Before any reset, the counts are the kernel's.
//
// A counter file that is missing, empty, unreadable or not a decimal number
// within 64 bits reads 0 (a controller total in such a file is absent).
// What is no attribute (a FIFO, a device, a symbolic link as the last
// component: kernel_file.h) is not opened for good or followed, and reads
// as a missing file.  The
// whole tree is read at kstat_open, so one open handle gives one view.
#ifndef VIRADODE_EDAC_KSTAT_H
#define VIRADODE_EDAC_KSTAT_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace vhost {

namespace edac {

// Where EDAC's memory controllers are, below the host's root.
inline constexpr const char *MC_PATH = "/sys/devices/system/edac/mc";

// Bytes of a label kept: a snapshot entry's name holds 59 and a NUL.
inline constexpr size_t LABEL_MAX = 59;

// The contents of a counter file: decimal digits with optional blanks and
// line ends around them, at most 64 bits.  False for anything else.
bool parse_count(std::string_view text, uint64_t *out);

// Label of a module of controller mc: dimm_label when the platform set one,
// else the normalized dimm_location, else fallback; cut to LABEL_MAX.
std::string module_label(unsigned mc, std::string_view dimm_label,
                         std::string_view location, std::string_view fallback);

// One entry: a module of controller mc, or, with an empty label, what the
// controller did not attribute to a module.
struct Entry {
    unsigned mc = 0;
    std::string label;
    uint64_t ce = 0;
    uint64_t ue = 0;
    bool operator==(const Entry &) const = default;
};

// Name of an entry in the statistics: its label, or "mc<N>".
std::string entry_name(const Entry &e);

}  // namespace edac

class EdacKstat {
public:
    // mc_dir: the EDAC memory controller directory
    // (<root>/sys/devices/system/edac/mc).
    explicit EdacKstat(std::string mc_dir) : dir_(std::move(mc_dir)) {}
    // True when EDAC memory controllers are present.
    bool present();
    // The entries of the tree now, resets carried over (see above).
    std::vector<edac::Entry> read();
    // Fails with ENOENT where no memory controller is present.
    KstatCtl *open();
    Kstat *lookup(KstatCtl *kc, const char *module, int inst, const char *name);
    int read(KstatCtl *kc, Kstat *ks, void *buf);
    int close(KstatCtl *kc);

private:
    using Counts = std::map<std::string, std::pair<uint64_t, uint64_t>>;  // label -> ce, ue
    struct History {
        bool has_seconds = false;
        int64_t seconds = 0;      // seconds_since_reset last seen
        uint64_t ce = 0, ue = 0;  // controller totals last seen
        Counts last;              // entries last seen, as the kernel counts
        Counts carried;           // what entries counted before resets
    };
    std::string dir_;
    std::mutex lock_;
    std::map<unsigned, History> history_;
};

}  // namespace vhost

#endif
