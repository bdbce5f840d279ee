// errmon_int.h - internals of the monitor module: the monitor record, the
// configuration record, the console reader and the matchers.  Shared by the
// monitor module's source files (errmon_*.cpp) and by the tests; nothing here
// is exported from the shared library.
#ifndef VIRADODE_ERRMON_INT_H
#define VIRADODE_ERRMON_INT_H

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "viradode.h"

// The key groups of one configuration file.
struct cfkeys_t {
    char *cf_name;          // the file name as registered; owned
    char ***cf_keywords;    // NULL-terminated list of keyword groups
    char ***cf_regex_keys;  // NULL-terminated list of regular-expression groups
};

struct em_keyindex;

// The longest text matched as one console message: every record of the
// kernel's log with its "facility.level: " prefix (the kernel keeps a
// record's text to about 1 KiB).  A longer text (other hosts, files) is
// matched in pieces of this size, each starting EM_PIECE_STEP bytes after
// the one before, so that a key of up to EM_PIECE_STEP bytes (the bound of
// a key's expanded size) is found wherever it lies; such a text gives at
// most one event, for the first piece that matches.
inline constexpr size_t EM_MESSAGE_MAX = 2048;
inline constexpr size_t EM_PIECE_STEP = 1024;
// A line of a text that is still going on at the text's end is left for the
// next call of em_match_text unless it is longer than this.
inline constexpr size_t EM_LONG_LINE = 64 * 1024;

// One registered monitor.  The option fields are fixed before the first
// thread starts; uo_stop and the running flags are shared atomic words.
struct uopts_t {
    int uo_id;
    int uo_type;
    char **uo_keywords;
    int uo_nkeywords;
    char **uo_regex_keys;
    int uo_nregex_keys;
    cfkeys_t **uo_cfkeys;
    int uo_ncfkeys;
    em_callback_t uo_callback;
    std::atomic<int> uo_conf_running;
    std::atomic<int> uo_kstat_running;
    std::atomic<int> uo_gen_running;
    std::atomic<int> uo_fma_running;
    int uo_interval;
    std::atomic<int> uo_stop;
    int uo_shutdown;
    int uo_status;
    em_keyindex *uo_keyindex;  // compiled keys, or null (plain matchers)
    // The fault-manager monitor's error log, opened and positioned past its
    // reports at registration (errmon_fma.cpp), handed to its thread.
    struct fmd_log *uo_fma_log;
    int uo_fma_open_err;      // why it could not be opened then (0: it was)
    bool uo_fma_skip_pending; // opened, but the position is still to take
    // What the console thread read and lost of the kernel log; written by
    // that thread, read by kro_em_log_stats, both under the lock.
    std::mutex uo_log_lock;
    kro_em_log_stats_t uo_log_stats;
};

// The registered monitor with this id, or null (for tests and tools).
uopts_t *em_monitor(int id);

// Registration options, read one at a time: the variadic list of
// kro_reg_err_monitor, or an array (tools).
class OptionSource {
public:
    virtual ~OptionSource() = default;
    // The next code (KRO_EM_OPT_END at the end); *str or *num receives the
    // value of a code that takes one.
    virtual int next(const char **str, int *num) = 0;
    // Back to the first option.
    virtual void rewind() = 0;
};

// Options held in an array of (code, string) pairs, for tools and tests;
// the interval's value is its decimal text.
class ArrayOptions : public OptionSource {
public:
    using List = std::vector<std::pair<int, std::string>>;
    explicit ArrayOptions(const List &v) : v_(v) {}
    int next(const char **str, int *num) override {
        if (i_ >= v_.size()) return KRO_EM_OPT_END;
        const auto &[code, value] = v_[i_++];
        if (code == KRO_EM_OPT_INTERVAL) *num = std::atoi(value.c_str());
        else *str = value.c_str();
        return code;
    }
    void rewind() override { i_ = 0; }

private:
    const List &v_;
    size_t i_ = 0;
};

// Build a monitor record from a type, a callback and options, with its keys
// copied, its configuration files loaded and its keys compiled, without
// starting a thread or entering the registry.  Null (reported) on failure.
uopts_t *em_build_monitor(int type, em_callback_t callback, OptionSource &opts);
// Release a record of em_build_monitor that never entered the registry and
// that no thread uses, with its keys and configuration records.
void em_free_monitor(uopts_t *uo);

// Serialises every call of a client callback in the process.
extern std::mutex callb_mutex;

// Path of the console-log driver.
extern const char *devLog;

// Monitor module's out-of-memory report.
void report_malloc_fail();

// Copy of a string through the host's allocator (null on failure).
char *em_strdup(const char *s);

// ------------------------------------------------------------- matching

// Lower-case at most size-1 bytes of src into dst, NUL-terminated.
void strToLower(const char *src, char *dst, unsigned size);

int process_key_match(const char *key, const char *msg, em_event_t *ev,
                      uopts_t *uo);
int process_regex_key_match(const char *key, const char *msg, em_event_t *ev,
                            uopts_t *uo);

// Call the monitor's callback with callb_mutex held.  During the call,
// kro_em_event_record answers for ev with the record set by em_set_record
// on this thread (when ev has a message).
void em_call_back(uopts_t *uo, em_event_t *ev);
// The kernel record of the console message now being matched on this
// thread (null: none); rec must stay valid until it is replaced.
void em_set_record(const kro_em_record_t *rec);

// The record of one line of a buffer of messages: the line starting at
// offset lo.  Arrays of them are sorted by lo.
struct LineRecord {
    size_t lo;
    kro_em_record_t rec;
};

// Outcome of matching one message.
enum class MatchKind {
    None,
    Keyword,        // one of the monitor's keywords
    Regex,          // one of the monitor's regular-expression keys
    ConfKeyword,    // a configuration file's keyword group
    ConfRegex,      // a configuration file's regular-expression group
};

// The whole match of one console message: keywords, then regular-expression
// keys, then the configuration-file pass; at most one callback.  The same
// code serves both console-log threads and the offline match mode.
MatchKind em_match_message(uopts_t *uo, char *msg, em_event_t *ev);
// The same through the plain matchers alone, key by key: the reference the
// compiled keys are held to.
MatchKind em_match_plain(uopts_t *uo, char *msg, em_event_t *ev);
// Match the messages of a text, one per line, as em_match_message would one
// by one: a line longer than EM_MESSAGE_MAX bytes is matched in overlapping
// pieces (see EM_MESSAGE_MAX) and gives at most one event; a NUL ends the
// text of its piece.  Lines without either are scanned together in one
// pass.  The callback sees a NUL-terminated copy of its message, and the
// record of its line where recs (nrecs of them) gives one.  Without at_end
// a last line with no newline is left for the next call (which gives it
// again, with more), unless it is longer than EM_LONG_LINE: then the pieces
// of it that are whole are matched, each a message of its own, and the
// call after goes on from the next piece.  So a caller whose buffer holds
// more than EM_LONG_LINE + EM_MESSAGE_MAX bytes sees every shorter line
// matched whole.  ev is reset after
// each match; the matching stops after a callback that set ev_stop.
// Returns the number of bytes handled.
size_t em_match_text(uopts_t *uo, const char *buf, size_t len, bool at_end, em_event_t *ev,
                     const LineRecord *recs = nullptr, size_t nrecs = 0);

// ------------------------------------------------- configuration files

cfkeys_t *get_new_cfkeys();
// A name with a slash is opened as given, a bare name in
// em_shipped_conf_dir() (the absolute <prefix>/lib/conf of the install).
cfkeys_t *get_load_cfile(char *name);
const char *em_shipped_conf_dir();
int proc_all_keys_match(char **keys, char *msg, em_event_t *ev, uopts_t *uo);
int proc_all_regex_keys_match(char **keys, char *msg, em_event_t *ev,
                              uopts_t *uo);
// The configuration-file pass: ConfKeyword, ConfRegex or None.
MatchKind em_match_cfiles(uopts_t *uo, char *msg, em_event_t *ev);

// ------------------------------------------------------ console reader

// Called for each console message read; ev is the reader's event record.
using MessageHandler = void (*)(uopts_t *uo, char *msg, em_event_t *ev);
// Called for the messages of a burst, one per line (none holds a newline),
// with the record of each line.
using TextHandler = void (*)(uopts_t *uo, char *text, size_t len, const LineRecord *recs, size_t nrecs,
                             em_event_t *ev);

// The console-log reader: open the driver, register for console messages,
// then read and hand every message to on_message until the monitor stops or
// the driver fails.  Every message available at a wake-up is read before the
// next wait; with on_text they are matched together, one scan per burst, a
// record that came in pieces as one line (a message with a newline inside
// still goes to on_message, whole).  Without on_text each piece goes to
// on_message.  Each message is matched with its record set (em_set_record).
// Records the kernel lost before they were read (a gap in the sequence
// numbers, or the driver's mark of a loss) are counted in uo_log_stats and
// reported once per loss, when the reader has caught up.  ev_type is the
// event type the record starts with and is reset to after each message.
// Returns 0.
int run_console_reader(uopts_t *uo, int ev_type, MessageHandler on_message,
                       TextHandler on_text = nullptr);

// ---------------------------------------------------------- the threads

int thd_gen_em(uopts_t *uo);
int thd_ecc_conf_em(uopts_t *uo);
// The ECC console-log thread's handling of one message read (a handler of
// run_console_reader); its time stamps are those of the calling thread.
void ecc_conf_message(uopts_t *uo, char *msg, em_event_t *ev);
int thd_ecc_kstat_em(uopts_t *uo);
void thd_ecc_fma_em(uopts_t *uo);
// Registration half of the fault-manager monitor: takes the position past
// the reports already in the log before the registration returns.
void fma_em_prepare(uopts_t *uo);
// Release what fma_em_prepare took when no thread will use it.
void fma_em_unprepare(uopts_t *uo);
void do_ecc_info_check(uopts_t *uo);

// Effective poll interval in milliseconds of uo_interval (clamped).
long long em_interval_ms(const uopts_t *uo);

#endif
