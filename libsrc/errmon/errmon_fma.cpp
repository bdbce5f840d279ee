// The fault-manager error-log monitor thread.
// (placeholder until it lands)
#include "errmon_int.h"

void thd_ecc_fma_em(uopts_t *) {}
