// The ECC counter poller and the ECC console-log thread.
// (placeholder until they land: the console thread reads without matching)
#include "errmon_int.h"
#include "host.h"

int thd_ecc_conf_em(uopts_t *uo) {
    return run_console_reader(uo, KRO_EM_ECC, [](uopts_t *, char *, em_event_t *) {});
}
int thd_ecc_kstat_em(uopts_t *uo) {
    while (uo->uo_stop.load() == 0) vhost::host().sleep_ms(em_interval_ms(uo));
    return 0;
}
void do_ecc_info_check(uopts_t *) {}
