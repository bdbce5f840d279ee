// fmd_ras.h - rasdaemon's error database as error-log records: which of its
// tables are read, the class, detector and time of a row.
//
// rasdaemon stores each hardware error report as one row of a table per
// kind of event (mc_event, mce_record, aer_event, ...), with an id that only
// grows and a local-time text timestamp.  This part knows nothing of
// SQLite's handles: the reader hands it the columns of one row.
#ifndef FMD_RAS_H
#define FMD_RAS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fmdras {

// The columns a class or a detector is made of, looked up by name once per
// table.
enum Field {
    F_TIMESTAMP,
    F_ERR_TYPE,
    F_ERR_COUNT,
    F_LABEL,
    F_MC,
    F_TOP_LAYER,
    F_MIDDLE_LAYER,
    F_LOWER_LAYER,
    F_ADDRESS,
    F_ADDR,
    F_STATUS,
    F_CPU,
    F_BANK,
    F_MC_LOCATION,
    F_SEVERITY,
    F_FRU_TEXT,
    F_DEV_NAME,
    F_BUS_NAME,
    F_REPORTER_NAME,
    F_DEV,
    F_PFN,
    F_MPIDR,
    F_MEMDEV,
    F_COMM,
    F_PID,
    F_HART_ID,
    F_COUNT
};

// Kinds of table.
enum Kind {
    K_MC_EVENT,
    K_MCE_RECORD,
    K_AER_EVENT,
    K_EXTLOG_EVENT,
    K_NON_STANDARD_EVENT,
    K_ARM_EVENT,
    K_DEVLINK_EVENT,
    K_DISK_ERRORS,
    K_MEMORY_FAILURE_EVENT,
    K_SIGNAL_EVENT,
    K_RERI_EVENT,
    K_CXL,
};

// One column value of a row.  Integers as SQLite stores them (64-bit,
// registers of 2^63 and above negative); texts as they are; blobs as
// lower-case hex; reals as text.
struct Value {
    enum Type { NUL, INT, TEXT } type = NUL;
    int64_t i = 0;
    std::string s;
};

// One of rasdaemon's tables as the reader sees it.
struct Table {
    std::string name;
    Kind kind = K_MC_EVENT;
    unsigned number = 0;  // the top byte of the table's "ena" values
    std::vector<std::string> columns;
    int col[F_COUNT];  // column index per field, -1 when absent
};

// True when name is one of rasdaemon's tables (0.6.x to 0.8.x, any cxl_*
// table); fills kind and number.  extra numbers the cxl_* tables that this
// library does not know by name (0 for the first).
bool known_table(std::string_view name, unsigned extra, Kind *kind, unsigned *number);

// Look the fields up among t.columns (names compared exactly).
void map_fields(Table &t);

// Seconds since the epoch of rasdaemon's "YYYY-MM-DD HH:MM:SS +HHMM"
// (offset optional: then the local time of this machine).  False for any
// other text.
bool parse_time(std::string_view text, int64_t *sec);

// The class of a row of t ("ereport.cpu.edac.ce", ...).
std::string record_class(const Table &t, const std::vector<Value> &row);

// The place that reported a row (memory label or location, CPU and bank,
// PCI device, disk, ...).
std::string detector(const Table &t, const std::vector<Value> &row);

// True when column of table holds a hardware register or an address
// (status and capability registers of a machine check, physical and
// device addresses, syndromes), as opposed to a count, an index or a
// signed number.
bool register_column(std::string_view table, std::string_view column);

// The "ena" of row id of t: unique per row of a database (ids below 2^56).
uint64_t ena(const Table &t, int64_t id);

}  // namespace fmdras

#endif
