/* Calls into viradode.so.1, the harness and the name-value lists. */
#include <stdio.h>
#include <krotest.h>
#include <viradode.h>
#include <viradode_nvpair.h>

/* Exits with 0 only if the FMA query yields 0 or 1 and the number 7, stored under "n" in a new
   name-value list, is read back unchanged. */
int main(void) {
    int fma = kro_is_fma_enabled();
    int ok = fma == 0 || fma == 1;

    nvlist_t *nvl = NULL;
    uint64_t v = 0;
    ok = ok && nvlist_alloc(&nvl, 0, 0) == 0 && nvlist_add_uint64(nvl, "n", 7) == 0 &&
         nvlist_lookup_uint64(nvl, "n", &v) == 0 && v == 7;
    nvlist_free(nvl);

    kro_message(0, KRO_MSG_INFO, 0, 0, "consumer ran\n");
    printf("viradode %d %s\n", kro_get_version_viradode(), ok ? "ok" : "failed");
    return ok ? 0 : 1;
}
