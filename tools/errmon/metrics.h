// metrics.h - watch's and run's events as Prometheus metrics: the model,
// its rendering in the text exposition format and the file the node
// exporter's textfile collector reads.
//
// The model is fed the same Events the other outputs render, and holds
// only counts with bounded labels: a console message counts for its
// configuration file's family (the file's name without ".conf"; "keys" for
// command-line keys) and its key group's class; a memory module is its
// controller and label; a fault report its class.  Never a message's text
// or an address.  Counters never go backwards: a module's snapshot count
// that falls (a reset) adds what it counts from then on.
//
// A key group's class is what the comment line "# class: uncorrected",
// "# class: corrected" or "# class: none" before it in its file says (the
// shipped files mark theirs); without one the message has no class label.
//
// The file is replaced whole (a temporary file beside it, then rename),
// readable by all (the node exporter runs as a user of its own), at once
// after an event but at most once a second, and every kRefreshMs even
// without one, so that viradode_metrics_updated_timestamp_seconds tells a
// live errmon from one that died.  At the end it is written a last time
// with viradode_up 0 and every source not watched (reason "errmon stopped").
#ifndef ERRMON_METRICS_H
#define ERRMON_METRICS_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "event_format.h"
#include "monitor_options.h"

namespace errmon {

// A label value as the text format writes it: backslash, double quote and
// newline escaped; bytes that are not valid UTF-8 become U+FFFD.
std::string metric_label_value(std::string_view s);

// The class of each key group of a configuration file, by the group's
// first string (the event's key): "uncorrected", "corrected" or "" (none).
std::map<std::string, std::string> conf_key_classes(const std::string &path);

// The family of a console event's configuration file ("keys" for none).
std::string console_family(const std::optional<std::string> &file);

class Metrics {
public:
    // Series at zero for what the keys can report: each file's family with
    // each class its groups have, "keys" for command-line keys.
    void declare_keys(const ArrayOptions::List &options);
    void set_source(const std::string &source, bool watched, const std::string &why);
    // An event of any family; an ECC snapshot sets the modules' counts, a
    // difference adds its increases.
    void add(const Event &e);
    // Totals known elsewhere; a smaller value than before is ignored.
    void set_records_lost(uint64_t n);
    void set_unwritten(uint64_t n);
    void set_running(bool up) { up_ = up; }
    uint64_t records_lost() const { return records_lost_; }

    // The whole file; now_us goes into viradode_metrics_updated_timestamp_seconds.
    std::string render(int64_t now_us) const;

private:
    struct Module {
        uint64_t ce = 0, ue = 0;          // exported
        uint64_t raw_ce = 0, raw_ue = 0;  // the last snapshot's
        bool seen = false;
    };
    const std::string &key_class(const std::string &file, const std::string &key);

    bool up_ = true;
    std::map<std::pair<std::string, std::string>, uint64_t> console_;  // (family, class)
    std::map<std::tuple<long, bool, std::string>, Module> modules_;   // (controller, attributed, label)
    std::map<std::string, uint64_t> faults_;                          // by class
    std::map<std::string, std::pair<bool, std::string>> sources_;     // watched, why not
    std::map<std::string, std::map<std::string, std::string>> classes_;  // file -> key -> class
    uint64_t records_lost_ = 0, unwritten_ = 0;
    int64_t last_error_us_ = 0;
};

// The file and when it is written; inactive (every call does nothing)
// without a path.
class MetricsFile {
public:
    static constexpr int kMinGapMs = 1000;
    static constexpr int kRefreshMs = 30000;

    // Check that the file can be written there (a first write, viradode_up
    // 0 until begin): 0, or the exit status after the message.
    int open(const std::string &path);
    // The watch has started: viradode_up 1, written at once.
    void begin();
    bool active() const { return !path_.empty(); }
    Metrics &model() { return model_; }

    // Events since the last write: written at the next tick that is due.
    void changed() { dirty_ = true; }
    // Console records lost are read from this monitor's statistics at each tick.
    void watch_loss(int console_id) { console_id_ = console_id; }
    // A poll time-out that wakes the caller when a write is due (no later
    // than timeout_ms; -1: none).
    int timeout_ms(int timeout_ms) const;
    // Write when due.
    void tick();
    // The last write: viradode_up 0, every source not watched.
    void finish();

    // Replace path's contents with text, atomically; false after a
    // message (none when quiet).
    static bool replace(const std::string &path, const std::string &text, bool quiet = false);

private:
    bool write_now();
    std::string path_;
    Metrics model_;
    bool dirty_ = false;
    bool warned_ = false;
    int console_id_ = -1;
    int64_t last_write_ms_ = 0;
};

// errmon watch's start: its sources as register_monitors watches them
// (console with keys; the fault manager's log where it is present, else the
// ECC counters, whose first snapshot gives the modules' counts), its keys,
// the console monitor's records lost; then begin.
void begin_watch_metrics(MetricsFile &f, const CheckedMonitor &cm, const std::vector<int> &ids);

}  // namespace errmon

#endif
