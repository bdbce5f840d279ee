/* The public header compiled as C99 and linked against viradode.so.1. */
#include <stdio.h>
#include <string.h>

#include "krotest.h"
#include "viradode.h"

/* Checks from plain C that the public structs have their expected sizes and that a monitor can be
   registered, shut down and queried. A failed check is printed and counted, later ones still run,
   and the count decides the exit status. */
static int failures = 0;
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

static void on_event(em_event_t *ev) { ev->ev_stop = 1; }

int main(void) {
    int id;
    CHECK(sizeof(qor4m_ce_entry_t) == 16);
    CHECK(sizeof(qor4u_ce_entry_v1_t) == 66);
    /* 60 name bytes plus three 16-bit counters give 66; version 2 adds two unused bytes. */
    CHECK(sizeof(qor4u_ce_entry_v2_t) == 68);
    CHECK(sizeof(kstat_ce_entry_t) == 84);
    CHECK(kro_get_version_viradode() == 2);
    /* Must precede the registration below, which hands out id 0 and makes the same call succeed. */
    CHECK(kro_em_shutdown(0) == -1);
    krotest_capture_start();
    id = kro_reg_err_monitor(KRO_EM_GEN, on_event, KRO_EM_OPT_END);
    CHECK(id == 0);
    CHECK(kro_em_shutdown(id) == 0);
    {
        kro_em_log_stats_t st;
        kro_em_record_t rec;
        em_event_t ev;
        memset(&ev, 0, sizeof ev);
        /* Filled with ones so that the zeros checked below must come from the call, made here
           after the shutdown. */
        memset(&st, 0xff, sizeof st);
        CHECK(sizeof(kro_em_record_t) == 24);
        CHECK(kro_em_log_stats(id, &st) == 0 && st.ls_read == 0 && st.ls_lost == 0);
        CHECK(kro_em_log_stats(id + 1, &st) == -1);
        CHECK(kro_em_event_record(&ev, &rec) == -1); /* not a callback's event */
    }
    CHECK(kro_reg_err_monitor(KRO_EM_GEN, NULL, KRO_EM_OPT_END) == -1);
    kro_free_ecc_info(NULL);
    CHECK(kro_is_fma_mem_error_class(NULL) == 0);
    krotest_capture_stop();
    if (failures == 0) printf("1 passed, 0 failed\n");
    return failures == 0 ? 0 : 1;
}
