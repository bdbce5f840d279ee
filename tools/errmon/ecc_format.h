// ecc_format.h - memory ECC snapshots and their differences as a text table
// or one JSON object, per memory module.
//
// Snapshot, JSON:
//   {"ce":7,"ue":1,"modules":[{"controller":0,"label":"DIMM_A1","ce":3,"ue":0},
//                             {"controller":0,"label":null,"ce":4,"ue":1}]}
//   "label" null: what the controller counted without naming a module.
//   "controller" null where the snapshot does not say (not EDAC).
// Difference, JSON: the same object, "ce" and "ue" the signed changes of the
//   totals, "modules" only the entries that changed, each with "state":
//   "changed" (ce/ue: signed changes), "appeared" or "gone" (ce/ue: the
//   entry's counts on the side where it is).
// The text forms are tables with the same columns and a total row; a
// difference without any change reads "no change".
//
// Entries of an EDAC snapshot are named by their module's label, and each
// controller's entries end with the one named "mc<N>", which holds what it
// did not attribute; that gives every entry its controller.  Entries of two
// snapshots are paired by controller and label.
#ifndef ERRMON_ECC_FORMAT_H
#define ERRMON_ECC_FORMAT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "viradode.h"

namespace errmon {

struct EccEntry {
    long controller = -1;              // -1: not known
    std::optional<std::string> label;  // none: not attributed to a module
    uint64_t ce = 0;
    uint64_t ue = 0;
};

// The entries of a snapshot's counter table, in the table's order (none for
// a fault-event snapshot).
std::vector<EccEntry> ecc_entries(const kro_ecc_info_t *ei);

struct EccChange {
    enum State { Changed, Appeared, Gone };
    State state = Changed;
    long controller = -1;
    std::optional<std::string> label;
    int64_t ce = 0;  // Changed: newer minus older; else the entry's counts
    int64_t ue = 0;
};

struct EccDiff {
    int64_t ce = 0;  // change of the totals
    int64_t ue = 0;
    std::vector<EccChange> changes;  // only entries that changed
};

// What changed from older to newer, entry by entry.
EccDiff ecc_diff(const kro_ecc_info_t *older, const kro_ecc_info_t *newer);

// The snapshot as a table or as one JSON object, ending with a newline.
// Fault events (where the fault manager fills snapshots) are listed too.
std::string format_ecc_snapshot(const kro_ecc_info_t *ei, bool json);

// A difference as a table ("no change" when empty) or one JSON object,
// ending with a newline.
std::string format_ecc_diff(const EccDiff &d, bool json);

// The new fault events of a difference made by kro_get_delta_ecc_info.
std::string format_ecc_events(const kro_ecc_info_t *delta, bool json);

}  // namespace errmon

#endif
