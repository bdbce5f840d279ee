/* A log library that lacks fmd_log_errmsg: the loader must refuse it. */
#include <stddef.h>

/* Stubs of a log that never opens: the open call yields no handle, and the other functions ignore
   their arguments. */
struct fmd_log;

struct fmd_log *fmd_log_open(int version, const char *path, int *errp) {
    (void)version;
    (void)path;
    /* A caller may pass a null errp and then learns of the failure from the null handle alone. */
    if (errp != NULL) *errp = 2;
    return NULL;
}
void fmd_log_close(struct fmd_log *lp) { (void)lp; }
int fmd_log_errno(struct fmd_log *lp) {
    (void)lp;
    return 0;
}
int fmd_log_xiter(struct fmd_log *lp, unsigned flags, unsigned n, const void *f, void *rcb,
                  void *ecb, void *arg, unsigned long *countp) {
    (void)lp, (void)flags, (void)n, (void)f, (void)rcb, (void)ecb, (void)arg, (void)countp;
    /* Fails without calling rcb or ecb, and leaves *countp unwritten. */
    return -1;
}
