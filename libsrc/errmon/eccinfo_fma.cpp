// The fault manager's log library and its memory-error reader.
// (placeholder until it lands)
#include "eccinfo_int.h"

extern "C" {
int kro_em_dlopen_fma_api(void) { return 0; }
void kro_em_warn_fmd_logop_fail(const char *) {}
int kro_is_fma_mem_error_class(const char *) { return 0; }
struct fmd_log *(*fmd_log_open_ptr)(int, const char *, int *) = nullptr;
void (*fmd_log_close_ptr)(struct fmd_log *) = nullptr;
const char *(*fmd_log_errmsg_ptr)(struct fmd_log *, int) = nullptr;
int (*fmd_log_errno_ptr)(struct fmd_log *) = nullptr;
int (*fmd_log_xiter_ptr)(struct fmd_log *, unsigned, unsigned, const void *, kro_fmd_log_rec_f *,
                         kro_fmd_log_err_f *, void *, unsigned long *) = nullptr;
}

int read_fma_ecc(kro_ecc_info_t *) { return -1; }
