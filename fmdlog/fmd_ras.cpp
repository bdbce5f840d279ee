// rasdaemon's tables as error-log records.
//
// Classes (all under ereport.cpu, ereport.io, so the error-log monitor
// reports every one of them):
//
//   mc_event               ereport.cpu.edac.{ce,ue,deferred,fatal,info} by err_type
//   mce_record             ereport.cpu.mce.mem-{ce,ue} when the MCA error code is a
//                          memory-controller one, else ereport.cpu.mce.{ce,ue};
//                          uncorrected is bit 61 (UC) of status
//   extlog_event           ereport.cpu.extlog.{ce,ue} by CPER severity
//   arm_event              ereport.cpu.arm.error
//   aer_event              ereport.io.pcie.{ce,ue-nonfatal,ue-fatal} by err_type
//   non_standard_event     ereport.io.cper.{ce,ue,fatal,info} by severity
//   memory_failure_event   ereport.cpu.mem.poison
//   disk_errors            ereport.io.disk.error
//   devlink_event          ereport.io.devlink.<reporter_name> (the table has no
//                          severity column: the health reporter names the kind)
//   signal_event           ereport.cpu.signal
//   reri_event             ereport.cpu.reri.{ce,ue} by CPER severity
//   cxl_<rest>             ereport.io.cxl.<rest>
#include "fmd_ras.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace fmdras {

namespace {

// One row of the fixed list that known_table searches: the exact table name, the kind that picks
// the branch in record_class and detector, and the number that ena puts in the top byte of a
// record's id.
struct Known {
    const char *name;
    Kind kind;
    unsigned number;
};

// Numbers must differ from one another: two tables sharing one would give the same ena to rows
// with equal ids. The cxl tables share one kind because their class comes from the table name and
// their detector from one common column.
constexpr Known kKnown[] = {
    {"mc_event", K_MC_EVENT, 1},
    {"mce_record", K_MCE_RECORD, 2},
    {"aer_event", K_AER_EVENT, 3},
    {"extlog_event", K_EXTLOG_EVENT, 4},
    {"non_standard_event", K_NON_STANDARD_EVENT, 5},
    {"arm_event", K_ARM_EVENT, 6},
    {"devlink_event", K_DEVLINK_EVENT, 7},
    {"disk_errors", K_DISK_ERRORS, 8},
    {"memory_failure_event", K_MEMORY_FAILURE_EVENT, 9},
    {"signal_event", K_SIGNAL_EVENT, 10},
    {"reri_event", K_RERI_EVENT, 11},
    {"cxl_poison_event", K_CXL, 12},
    {"cxl_aer_ue_event", K_CXL, 13},
    {"cxl_aer_ce_event", K_CXL, 14},
    {"cxl_overflow_event", K_CXL, 15},
    {"cxl_generic_event", K_CXL, 16},
    {"cxl_general_media_event", K_CXL, 17},
    {"cxl_dram_event", K_CXL, 18},
    {"cxl_memory_module_event", K_CXL, 19},
};
// cxl_* tables of later versions are numbered from here.
constexpr unsigned kFirstExtraCxl = 64;

// Indexed by Field, so the order here must match that enum exactly. A name in the wrong place
// makes map_fields tie a field to another column without any error.
constexpr const char *kFieldNames[F_COUNT] = {
    "timestamp", "err_type",    "err_count",     "label", "mc",     "top_layer", "middle_layer",
    "lower_layer", "address",   "addr",          "status", "cpu",   "bank",      "mc_location",
    "severity",  "fru_text",    "dev_name",      "bus_name", "reporter_name", "dev", "pfn",
    "mpidr",     "memdev",      "comm",          "pid",   "hart_id",
};

// Null means that the table has no such column or the row is shorter than its index. The pointer
// refers into row and is good only as long as row is unchanged.
const Value *field(const Table &t, const std::vector<Value> &row, Field f) {
    int c = t.col[f];
    if (c < 0 || static_cast<size_t>(c) >= row.size()) return nullptr;
    return &row[static_cast<size_t>(c)];
}

// A missing column and a NULL value both give the empty string, which callers take as "not known".
// Integers become signed decimal text, so -1 stays "-1".
std::string text_of(const Table &t, const std::vector<Value> &row, Field f) {
    const Value *v = field(t, row, f);
    if (v == nullptr || v->type == Value::NUL) return {};
    if (v->type == Value::INT) return std::to_string(v->i);
    return v->s;
}

// Succeeds only for a stored integer; text that looks like a number is not converted. *out is
// untouched on failure, so callers set their default before the call.
bool int_of(const Table &t, const std::vector<Value> &row, Field f, int64_t *out) {
    const Value *v = field(t, row, f);
    if (v == nullptr || v->type != Value::INT) return false;
    *out = v->i;
    return true;
}

// Folds ASCII letters only and ignores the locale, so the result is the same in every environment.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Tries each start position in turn; an empty part matches any s.
bool icontains(std::string_view s, std::string_view part) {
    if (part.size() > s.size()) return false;
    for (size_t i = 0; i + part.size() <= s.size(); ++i)
        if (iequals(s.substr(i, part.size()), part)) return true;
    return false;
}

// A name made safe as the last component of a class.
std::string class_component(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // A dot is replaced too, so a name from the database cannot add a level to the class:
        // "FW.Fatal 1" gives "fw_fatal_1".
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        out += ok ? c : '_';
    }
    // Keeps the class from ending in a bare dot when the name is missing or empty.
    return out.empty() ? "unknown" : out;
}

// CPER severities: 0 recoverable, 1 fatal, 2 corrected, 3 informational.
const char *cper_ce_ue(const Table &t, const std::vector<Value> &row) {
    // Informational records count as "ce". A missing or non-integer severity gives "ue", like any
    // number other than 2 and 3.
    int64_t sev = 0;
    if (int_of(t, row, F_SEVERITY, &sev) && (sev == 2 || sev == 3)) return "ce";
    return "ue";
}

// The cast shows the 64 bits as they are: -1 prints as 0xffffffffffffffff, 18 characters, well
// within the buffer.
std::string hex(int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Accepts exactly n decimal digits from pos, with no sign or blank, and writes *out only on
// success. The callers ask for 2 or 4 digits, so v cannot overflow.
bool digits(std::string_view s, size_t pos, size_t n, int *out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years, so yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Maps March to 0 and February to 11, then adds the days of the months before. For 1970-01-01:
    // y is 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Columns of rasdaemon's tables that hold registers and addresses (the
// ones its own report prints in hexadecimal); every other integer column
// is a signed count, index or number.  "*" stands for every cxl_* table.
constexpr struct {
    const char *table;
    const char *column;
} kRegisters[] = {
    {"mc_event", "address"},         {"mc_event", "syndrome"},
    {"mce_record", "mcgcap"},        {"mce_record", "mcgstatus"},
    {"mce_record", "status"},        {"mce_record", "addr"},
    {"mce_record", "misc"},          {"mce_record", "ip"},
    {"mce_record", "tsc"},           {"mce_record", "ppin"},
    {"mce_record", "cpuid"},         {"mce_record", "microcode"},
    {"extlog_event", "address"},     {"arm_event", "mpidr"},
    {"arm_event", "error_info"},     {"arm_event", "virt_fault_addr"},
    {"arm_event", "phy_fault_addr"}, {"reri_event", "status"},
    {"reri_event", "addr_info"},     {"reri_event", "info"},
    {"reri_event", "suppl_info"},    {"*", "hpa"},
    {"*", "dpa"},                    {"*", "hpa_alias0"},
    {"*", "error_status"},           {"*", "first_error"},
    {"*", "hdr_flags"},              {"*", "hdr_handle"},
    {"*", "hdr_related_handle"},     {"*", "dpa_flags"},
};

}  // namespace

// A "*" row applies to any table whose name starts with "cxl_": "dpa" is a register in
// cxl_dram_event but not in mc_event. A pair that is not listed gives false.
bool register_column(std::string_view table, std::string_view column) {
    bool cxl = table.substr(0, 4) == "cxl_";
    for (const auto &r : kRegisters)
        if (column == r.column && (table == r.table || (cxl && r.table[0] == '*'))) return true;
    return false;
}

// The fixed list is searched first, so a listed cxl table keeps its number whatever extra is.
// Other cxl tables are told apart by extra alone, so the caller must pass a different value for
// each. The outputs are written only when the result is true.
bool known_table(std::string_view name, unsigned extra, Kind *kind, unsigned *number) {
    for (const Known &k : kKnown) {
        if (name == k.name) {
            *kind = k.kind;
            *number = k.number;
            return true;
        }
    }
    // With extra at most 191 the number is at most 255 and fits the byte that ena gives it. The
    // bare name "cxl_" is refused, as it leaves nothing for the class.
    if (name.size() > 4 && name.substr(0, 4) == "cxl_" && extra < 256 - kFirstExtraCxl) {
        *kind = K_CXL;
        *number = kFirstExtraCxl + extra;
        return true;
    }
    return false;
}

// Must run before field, text_of or int_of is used on the table. The indexes found here are
// applied directly to rows, so a row must hold its values in the order of t.columns. Fields
// without a column get -1; of duplicate names the first wins.
void map_fields(Table &t) {
    for (int f = 0; f < F_COUNT; ++f) {
        t.col[f] = -1;
        for (size_t c = 0; c < t.columns.size(); ++c) {
            if (t.columns[c] == kFieldNames[f]) {
                t.col[f] = static_cast<int>(c);
                break;
            }
        }
    }
}

// Takes 19 characters as local time of this process and 25 as time with a zone; any other length
// fails. *sec is written only on success.
bool parse_time(std::string_view s, int64_t *sec) {
    // 0123456789012345678
    // YYYY-MM-DD HH:MM:SS[ +HHMM]
    int y, mo, d, h, mi, se;
    // The length test comes first because the fixed positions after it are read without further
    // checks.
    if (s.size() < 19 || !digits(s, 0, 4, &y) || s[4] != '-' || !digits(s, 5, 2, &mo) ||
        s[7] != '-' || !digits(s, 8, 2, &d) || s[10] != ' ' || !digits(s, 11, 2, &h) ||
        s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &se))
        return false;
    // A second of 60 is let through for leap seconds.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
    if (s.size() == 19) {
        struct tm tm {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = se;
        // Lets mktime decide from the time zone rules whether daylight saving time applied on that
        // date.
        tm.tm_isdst = -1;
        time_t t = mktime(&tm);
        if (t == static_cast<time_t>(-1)) return false;
        *sec = static_cast<int64_t>(t);
        return true;
    }
    int oh, om;
    if (s.size() != 25 || s[19] != ' ' || (s[20] != '+' && s[20] != '-') || !digits(s, 21, 2, &oh) ||
        !digits(s, 23, 2, &om) || oh > 23 || om > 59)
        return false;
    // The offset is positive east of Greenwich, hence subtracted: "2024-01-01 01:00:00 +0100"
    // gives 1704067200, midnight UTC. This path does not depend on the process's own time zone.
    int64_t offset = (oh * 3600 + om * 60) * (s[20] == '-' ? -1 : 1);
    *sec = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
           h * 3600 + mi * 60 + se - offset;
    return true;
}

// Every kind gives a class even when its columns are missing, because the helpers then yield empty
// text or leave the default in place.
std::string record_class(const Table &t, const std::vector<Value> &row) {
    switch (t.kind) {
    case K_MC_EVENT: {
        std::string ty = text_of(t, row, F_ERR_TYPE);
        // Stays in force for any err_type not matched in full below, a missing one included.
        const char *sub = "info";
        if (iequals(ty, "corrected")) sub = "ce";
        else if (iequals(ty, "uncorrected")) sub = "ue";
        else if (iequals(ty, "deferred")) sub = "deferred";
        else if (iequals(ty, "fatal")) sub = "fatal";
        return std::string("ereport.cpu.edac.") + sub;
    }
    case K_MCE_RECORD: {
        // Without an integer status the zero stays, and the record is classed as
        // "ereport.cpu.mce.ce".
        int64_t st = 0;
        int_of(t, row, F_STATUS, &st);
        auto status = static_cast<uint64_t>(st);
        bool uc = (status >> 61) & 1;
        // Compound error code 0000 0000 1MMM CCCC (bit 12, the filter bit,
        // aside): a memory-controller error.
        bool mem = (status & 0xef80u) == 0x0080u;
        // Low bits 0x009f and 0x109f both mask to 0x0080 and give "mem-"; 0x0135 masks to 0x0100
        // and does not.
        return std::string("ereport.cpu.mce.") + (mem ? "mem-" : "") + (uc ? "ue" : "ce");
    }
    case K_EXTLOG_EVENT: return std::string("ereport.cpu.extlog.") + cper_ce_ue(t, row);
    case K_ARM_EVENT: return "ereport.cpu.arm.error";
    case K_AER_EVENT: {
        std::string ty = text_of(t, row, F_ERR_TYPE);
        // The order matters: "non-fatal" contains "fatal" and must be tested first. In the same
        // way "uncorrected" contains "corrected", so the last test rules it out.
        if (icontains(ty, "non-fatal")) return "ereport.io.pcie.ue-nonfatal";
        if (icontains(ty, "fatal")) return "ereport.io.pcie.ue-fatal";
        if (icontains(ty, "corrected") && !icontains(ty, "uncorrected")) return "ereport.io.pcie.ce";
        // Text that matches nothing, empty text included, is reported as uncorrected rather than
        // played down.
        return "ereport.io.pcie.ue-nonfatal";
    }
    case K_NON_STANDARD_EVENT: {
        // Severity is compared as words here, unlike the numeric codes that cper_ce_ue reads; a
        // number stored in this column ends as "info".
        std::string sev = text_of(t, row, F_SEVERITY);
        const char *sub = "info";
        if (iequals(sev, "corrected")) sub = "ce";
        else if (iequals(sev, "recoverable")) sub = "ue";
        else if (iequals(sev, "fatal")) sub = "fatal";
        return std::string("ereport.io.cper.") + sub;
    }
    case K_MEMORY_FAILURE_EVENT: return "ereport.cpu.mem.poison";
    case K_DISK_ERRORS: return "ereport.io.disk.error";
    case K_DEVLINK_EVENT: return "ereport.io.devlink." + class_component(text_of(t, row, F_REPORTER_NAME));
    case K_SIGNAL_EVENT: return "ereport.cpu.signal";
    case K_RERI_EVENT: return std::string("ereport.cpu.reri.") + cper_ce_ue(t, row);
    // Drops the "cxl_" prefix: cxl_dram_event gives "ereport.io.cxl.dram_event". The substr cannot
    // throw, since known_table gives K_CXL only to names that start with those four characters.
    case K_CXL: return "ereport.io.cxl." + class_component(std::string_view(t.name).substr(4));
    }
    return "ereport.io.unknown";
}

// The result is never empty: each branch prefers the most telling column and puts "unknown" in
// place of what is missing.
std::string detector(const Table &t, const std::vector<Value> &row) {
    auto or_unknown = [](std::string s) { return s.empty() ? std::string("unknown") : s; };
    switch (t.kind) {
    case K_MC_EVENT: {
        std::string label = text_of(t, row, F_LABEL);
        if (!label.empty()) return label;
        // With mc 0 and layers 1, -1 and 0 this reads "mc0 layers 1:-1:0"; each missing part
        // becomes "unknown" by itself.
        return "mc" + or_unknown(text_of(t, row, F_MC)) + " layers " + or_unknown(text_of(t, row, F_TOP_LAYER)) +
               ":" + or_unknown(text_of(t, row, F_MIDDLE_LAYER)) + ":" +
               or_unknown(text_of(t, row, F_LOWER_LAYER));
    }
    case K_MCE_RECORD: {
        std::string loc = text_of(t, row, F_MC_LOCATION);
        if (!loc.empty()) return loc;
        return "cpu " + or_unknown(text_of(t, row, F_CPU)) + " bank " + or_unknown(text_of(t, row, F_BANK));
    }
    case K_EXTLOG_EVENT: {
        std::string fru = text_of(t, row, F_FRU_TEXT);
        int64_t a = 0;
        // The address stands in only when there is no FRU text.
        if (fru.empty() && int_of(t, row, F_ADDRESS, &a)) return "memory " + hex(a);
        return or_unknown(fru);
    }
    case K_NON_STANDARD_EVENT: return or_unknown(text_of(t, row, F_FRU_TEXT));
    case K_ARM_EVENT: {
        int64_t m = 0;
        // Goes through int_of and hex because text_of would print the register in signed decimal.
        return int_of(t, row, F_MPIDR, &m) ? "mpidr " + hex(m) : std::string("unknown");
    }
    case K_AER_EVENT: return or_unknown(text_of(t, row, F_DEV_NAME));
    case K_DEVLINK_EVENT: {
        std::string bus = text_of(t, row, F_BUS_NAME), dev = text_of(t, row, F_DEV_NAME);
        // A device without a bus is named alone; a bus without a device gives the bus name
        // followed by "/unknown".
        return bus.empty() ? or_unknown(dev) : bus + "/" + or_unknown(dev);
    }
    case K_DISK_ERRORS: return or_unknown(text_of(t, row, F_DEV));
    case K_MEMORY_FAILURE_EVENT: return "pfn " + or_unknown(text_of(t, row, F_PFN));
    case K_SIGNAL_EVENT:
        return or_unknown(text_of(t, row, F_COMM)) + " pid " + or_unknown(text_of(t, row, F_PID));
    case K_RERI_EVENT: return "hart " + or_unknown(text_of(t, row, F_HART_ID));
    case K_CXL: return or_unknown(text_of(t, row, F_MEMDEV));
    }
    return "unknown";
}

// Table number in the top 8 bits, row id in the low 56: number 3 with id 5 gives
// 0x0300000000000005. Equal ids in different tables thus stay apart, and within a table the order
// of ids is kept below 2^56. Numbers from 128 up set the top bit, so the value must stay unsigned.
uint64_t ena(const Table &t, int64_t id) {
    return (static_cast<uint64_t>(t.number & 0xff) << 56) | (static_cast<uint64_t>(id) & ((uint64_t{1} << 56) - 1));
}

}  // namespace fmdras
