// The ECC counter check, the ECC counter poller and the ECC console-log
// thread.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "errmon_int.h"
#include "host.h"

using vhost::host;

namespace {

// The second in which the last check began, for the whole process.  Tested
// and replaced in one exchange before any lock, so that of several threads
// asking in the same second exactly one makes the check.
std::atomic<int64_t> last_check_time{0};

// The snapshot of the last check that got one; owned here.  Guarded by
// callb_mutex, so no check can release the snapshot a callback looks at.
kro_ecc_info_t *last_ecc_info = nullptr;

// Set after a console message was matched in the current wall-clock second
// (by a keyword, a regular-expression key or a configuration keyword group);
// shared by the ECC console-log threads of all monitors.
std::atomic<int> matched_in_sec{0};

constexpr unsigned kLowerSize = EM_MESSAGE_MAX;  // the keyword window
constexpr size_t kStampSize = 26;      // ctime text: 24 characters, '\n', NUL

// Time stamps of one ECC console-log thread: the ctime texts of its last two
// messages that contained "kern", and the slot the next one goes into.
struct ConsoleStamps {
    char slot[2][kStampSize];
    int index;
};
thread_local ConsoleStamps stamps;

bool sets_matched_flag(MatchKind k) {
    return k == MatchKind::Keyword || k == MatchKind::Regex || k == MatchKind::ConfKeyword;
}

}  // namespace

// One console message of an ECC monitor.
void ecc_conf_message(uopts_t *uo, char *msg, em_event_t *ev) {
    // Every message received runs the counter check, matched or not.
    do_ecc_info_check(uo);
    int64_t now = host().time_now();

    char lower[kLowerSize];
    strToLower(msg, lower, sizeof lower);
    if (std::strstr(lower, "kern") == nullptr) return;

    // The slot takes the text also when the message is held back below, so
    // the next message is compared with this one.
    char text[kStampSize] = {};
    host().ctime_text(now, text);
    std::memcpy(stamps.slot[stamps.index], text, kStampSize);
    stamps.slot[stamps.index][kStampSize - 1] = '\0';
    stamps.index ^= 1;

    if (std::strncmp(stamps.slot[0], stamps.slot[1], kStampSize) != 0) {
        matched_in_sec.store(0);  // a new second
    } else if (matched_in_sec.load() != 0) {
        return;  // this second already had its match
    }

    if (uo->uo_type == KRO_EM_ALL) ev->ev_type = KRO_EM_GEN;
    // The flag is raised only after the callback returned.
    if (sets_matched_flag(em_match_message(uo, msg, ev))) matched_in_sec.store(1);
}

void do_ecc_info_check(uopts_t *uo) {
    int64_t now = host().time_now();
    if (last_check_time.exchange(now) == now) return;  // this second is used up

    kro_ecc_info_t *ei = kro_get_ecc_info();
    if (ei == nullptr) return;  // the stored snapshot stays

    std::lock_guard<std::mutex> g(callb_mutex);
    if (last_ecc_info == nullptr) {
        // The first snapshot of the process is only stored.
        last_ecc_info = ei;
        return;
    }
    if (ei->ei_total != last_ecc_info->ei_total) {
        em_event_t ev{};
        ev.ev_type = KRO_EM_ECC;
        ev.ev_ecc_info = ei;
        ev.ev_stop = 0;
        if (uo->uo_callback != nullptr) uo->uo_callback(&ev);
        if (ev.ev_stop != 0) uo->uo_stop.store(1);
    }
    kro_free_ecc_info(last_ecc_info);
    last_ecc_info = ei;
}

int thd_ecc_kstat_em(uopts_t *uo) {
    do_ecc_info_check(uo);
    while (uo->uo_stop.load() == 0) {
        // em_interval_ms keeps every interval between 1 s and one day, so
        // the poller always comes back to look at its stop request.
        host().sleep_ms(em_interval_ms(uo));
        do_ecc_info_check(uo);
    }
    return 0;
}

int thd_ecc_conf_em(uopts_t *uo) {
    std::memset(&stamps, 0, sizeof stamps);
    return run_console_reader(uo, KRO_EM_ECC, ecc_conf_message);
}
