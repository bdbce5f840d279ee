/*
 * viradode.h - error-monitor library of the hardware test suite.
 *
 * A test program registers a monitor with a callback and a list of options;
 * the library runs background threads for it and calls the callback with an
 * em_event_t whenever a watched condition occurs: a kernel console message
 * matches one of the monitor's keys, the kernel's total of memory ECC errors
 * changes, or the fault manager logs a new processor, ASIC or I/O error.
 *
 * Conventions: integer results are an id or 0 for success and -1 for
 * failure; pointer results are NULL for failure.  Every text the library
 * emits goes to the harness library (kro_message), never to stdout/stderr.
 *
 * Link with -lviradode (file viradode.so.1) and -lkrotest.
 */
#ifndef VIRADODE_H
#define VIRADODE_H

#include <nl_types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- codes */

/* Monitor types (the type argument of kro_reg_err_monitor). */
#define KRO_EM_ECC 1   /* memory ECC errors: counters, console, fault log */
#define KRO_EM_GEN 256 /* generic: console messages matching the keys */
#define KRO_EM_ALL (-1) /* both */

/* Option codes; each but KRO_EM_OPT_END is followed by one value. */
#define KRO_EM_OPT_END 0       /* ends the list */
#define KRO_EM_OPT_CONF_FILE 1 /* const char *: monitor configuration file */
#define KRO_EM_OPT_REGEX_KEY 2 /* const char *: regular-expression key */
#define KRO_EM_OPT_KEYWORD 3   /* const char *: keyword (lower case) */
#define KRO_EM_OPT_INTERVAL 4  /* int: seconds between counter/log polls */

/* Message levels passed to kro_message. */
#define KRO_MSG_ERROR 2
#define KRO_MSG_WARNING 3
#define KRO_MSG_INFO 4
#define KRO_MSG_VERBOSE 7
#define KRO_MSG_DEBUG 8

/* Message catalog "viradode.msg": set and message ids. */
#define KRO_EM_MSG_SET 1
#define KRO_EM_MSG_READING_CONF 10
#define KRO_EM_MSG_ECC_UNSUPPORTED 2000
#define KRO_EM_MSG_CONF_SYNTAX 4000
#define KRO_EM_MSG_SHUTTING_DOWN 4001
#define KRO_EM_MSG_RETRY_OPEN 4002
#define KRO_EM_MSG_FMD_LOGOP 4003
#define KRO_EM_MSG_KEY_REFUSED 4010
#define KRO_EM_MSG_CONF_KEY_REFUSED 4011
#define KRO_EM_MSG_CONF_NAME_LONG 4012
#define KRO_EM_MSG_CONF_DIRECTORY 4013
#define KRO_EM_MSG_CONF_REFUSED 4014
#define KRO_EM_MSG_FMA_OFF 4015
#define KRO_EM_MSG_RECORDS_LOST 4016
#define KRO_EM_MSG_BAD_OPTION 6000
#define KRO_EM_MSG_THREAD_CREATE 6001
#define KRO_EM_MSG_OPEN_LOG 6002
#define KRO_EM_MSG_SYSCALL 6003
#define KRO_EM_MSG_KVM_OPEN 6004
#define KRO_EM_MSG_KVM_SYMBOL 6005
#define KRO_EM_MSG_KSTAT_VERSION 6006
#define KRO_EM_MSG_DLOPEN 6007
#define KRO_EM_MSG_DLSYM 6008

/* ------------------------------------------------------- kernel tables */

/*
 * Layouts of the kernel's per-module ECC counter tables.  These are byte
 * formats: host byte order, entries back to back, no padding.  The 64-bit
 * counters of kstat_ce_entry_t lie on 4-byte boundaries.
 */
#pragma pack(push, 4)

/* 16 bytes; a table is 256 entries. */
typedef struct qor4m_ce_entry {
    char ce_name[8];   /* NUL-terminated; first byte 0: unused entry */
    uint32_t ce_count; /* error count */
    uint32_t ce_pad;   /* not used */
} qor4m_ce_entry_t;

/* 66 bytes (layout version 1). */
typedef struct qor4u_ce_entry_v1 {
    char ce_name[60];
    int16_t ce_cnt[3];
} qor4u_ce_entry_v1_t;

/* 68 bytes (layout version 2). */
typedef struct qor4u_ce_entry_v2 {
    char ce_name[60];
    int16_t ce_cnt[3];
    uint8_t ce_pad[2];
} qor4u_ce_entry_v2_t;

/* 84 bytes: table built from kernel statistics. */
typedef struct kstat_ce_entry {
    char ce_name[60];
    uint64_t ce_cnt[3];
} kstat_ce_entry_t;

#pragma pack(pop)

#define KRO_QOR4M_NENT 256

/* ----------------------------------------------------------- snapshot */

struct nvlist; /* name-value list, see viradode_nvpair.h */

/*
 * One memory-ECC snapshot.  The counters and flags are 32-bit; the five data
 * pointers are native pointers (64-bit on a 64-bit host).  A snapshot holds
 * at most one of them.  A snapshot returned to the caller is the caller's and
 * is released with kro_free_ecc_info; one handed to a callback stays the
 * library's and is valid only during the call (keep a kro_dup_ecc_info copy).
 */
typedef struct kro_ecc_info {
    int32_t ei_is_qor4u;             /* 1 when the machine class is "qor4u" */
    int32_t ei_os_num;               /* minor release number, or -1 */
    qor4m_ce_entry_t *ei_qor4m_tab;  /* 256 entries (non-qor4u kernels) */
    qor4u_ce_entry_v1_t *ei_qor4u_tab1; /* ei_nent entries, layout 1 */
    kstat_ce_entry_t *ei_kstat_tab;  /* ei_nent (+1 spare) entries */
    uint32_t ei_nent;                /* number of table entries */
    int32_t ei_total;                /* sum of errors / number of events */
    int32_t ei_version;              /* always 2 */
    qor4u_ce_entry_v2_t *ei_qor4u_tab2; /* ei_nent entries, layout 2 */
    struct nvlist **ei_fma_events;   /* NULL-terminated fault events */
} kro_ecc_info_t;

/* -------------------------------------------------------------- events */

/*
 * The record handed to a callback.  It belongs to the producing thread and
 * is valid only during the call; the callback writes only ev_stop (non-zero:
 * stop this monitor).
 */
typedef struct em_event {
    int ev_type;                 /* KRO_EM_GEN or KRO_EM_ECC */
    char *ev_cfname;             /* configuration file whose group matched */
    char *ev_msg;                /* console message as received */
    char *ev_key;                /* key that matched */
    kro_ecc_info_t *ev_ecc_info; /* snapshot of an ECC event */
    int ev_stop;                 /* set by the callback to stop */
} em_event_t;

/*
 * Client callback.  Calls of all callbacks of the process are serialised by
 * one lock.  A callback must not call kro_reg_err_monitor or kro_em_shutdown.
 */
typedef void (*em_callback_t)(em_event_t *ev);

/* ------------------------------------------------- kernel log records */

/* The kernel log record a console event's message was read from. */
typedef struct kro_em_record {
    uint64_t er_seq;      /* the kernel's sequence number of the record */
    uint64_t er_usec;     /* its time stamp: microseconds since boot */
    int32_t er_priority;  /* syslog priority: facility * 8 + level */
    int32_t er_reserved;  /* 0 */
} kro_em_record_t;

/*
 * What a monitor's console thread read of the kernel log since it started,
 * and what it lost: records the kernel overwrote before they could be read
 * (an error storm faster than the reader, or a reader held up).  A loss is
 * also reported once, as message 4016, when the reader has caught up.
 */
typedef struct kro_em_log_stats {
    uint64_t ls_read;        /* records read */
    uint64_t ls_first_seq;   /* sequence number of the first one read and */
    uint64_t ls_last_seq;    /*   of the last (when ls_read is not 0) */
    uint64_t ls_lost;        /* records lost in all */
    uint64_t ls_losses;      /* separate losses (episodes) */
    uint64_t ls_lost_first;  /* first sequence number of the latest loss; 0: */
                             /*   not known (lost before the first record read) */
    uint64_t ls_lost_last;   /* last sequence number of the latest loss */
} kro_em_log_stats_t;

/* ---------------------------------------------------------- functions */

/* Version of the library: 2. */
int kro_get_version_viradode(void);

/*
 * Register a monitor.  option is the first option code; the list continues
 * as value, code, value, ... and ends with KRO_EM_OPT_END.  Returns the id
 * (0, 1, 2, ... in order of successful registrations) or -1.  A NULL
 * callback, or a NULL string after codes 1 to 3, makes the registration fail
 * with -1 and no id.  Registrations and shutdowns are made from one thread
 * at a time.
 *
 * KRO_EM_OPT_INTERVAL: values below 1 are taken as 1 second, values above
 * 86400 as 86400 seconds, so that every monitor thread keeps waking to look
 * at its stop request.
 */
int kro_reg_err_monitor(int type, em_callback_t callback, int option, ...);

/* Stop monitor id and wait until its threads ended.  0, or -1 for an id that
 * is not registered.  Releases nothing; a second call returns 0 at once. */
int kro_em_shutdown(int id);

/*
 * Called from a callback with its event: the kernel log record the event's
 * console message was read from, into *rec.  0, or -1 with errno ENOENT when
 * the event has no record (not a console event, not the event of the
 * callback running on this thread, or a host whose log gives none) and
 * EINVAL for a NULL argument.  Every event of a burst of messages carries
 * its own record.
 */
int kro_em_event_record(const em_event_t *ev, kro_em_record_t *rec);

/*
 * What monitor id's console thread read and lost of the kernel log so far,
 * into *stats (all 0 for a monitor without a console thread).  0, or -1
 * with errno EINVAL for an id that is not registered or a NULL stats.
 * May be called at any time, from a callback too and after kro_em_shutdown,
 * but not while another thread registers a monitor.
 */
int kro_em_log_stats(int id, kro_em_log_stats_t *stats);

/* 1 when the fault manager is installed, else 0; tested once per process. */
int kro_is_fma_enabled(void);

/* Snapshots. */
kro_ecc_info_t *kro_alloc_ecc_info(void);
kro_ecc_info_t *kro_get_ecc_info(void);
kro_ecc_info_t *kro_dup_ecc_info(kro_ecc_info_t *info); /* NULL: NULL */
void kro_free_ecc_info(kro_ecc_info_t *info);           /* NULL allowed */

/*
 * What changed from older to newer, or NULL when nothing did (also for NULL
 * arguments or the same snapshot twice).  The result is the caller's and
 * shares no memory with either argument; release it with kro_free_ecc_info.
 * An older snapshot without the table the newer one holds is never read:
 * it counts as a table of unused entries, so the result holds the newer
 * values (for qor4u tables with equal totals and sizes: NULL).  Any
 * allocation failure, including growing the array of new fault events, is
 * reported and gives NULL; a single event that cannot be copied is left out.
 */
kro_ecc_info_t *kro_get_delta_ecc_info(kro_ecc_info_t *older,
                                       kro_ecc_info_t *newer);

/* Fault manager. */
int kro_em_dlopen_fma_api(void);
void kro_em_warn_fmd_logop_fail(const char *info);
int kro_is_fma_mem_error_class(const char *cls);

/* ---------------------------------------------------------------- data */

/* Descriptor of the message catalog; (nl_catd)-1 until it is opened. */
extern nl_catd kro_em_catd;

/* Entry points of the fault manager's log library, valid after
 * kro_em_dlopen_fma_api() returned 1.  See fmd_log.h for the types. */
struct fmd_log;
struct fmlog_rec;
typedef int kro_fmd_log_rec_f(struct fmd_log *, const struct fmlog_rec *,
                              void *);
typedef int kro_fmd_log_err_f(struct fmd_log *, int, void *);

extern struct fmd_log *(*fmd_log_open_ptr)(int version, const char *path,
                                           int *errp);
extern void (*fmd_log_close_ptr)(struct fmd_log *lp);
extern const char *(*fmd_log_errmsg_ptr)(struct fmd_log *lp, int err);
extern int (*fmd_log_errno_ptr)(struct fmd_log *lp);
extern int (*fmd_log_xiter_ptr)(struct fmd_log *lp, unsigned flags,
                                unsigned nfilters, const void *filters,
                                kro_fmd_log_rec_f *rec_cb,
                                kro_fmd_log_err_f *err_cb, void *arg,
                                unsigned long *countp);

#ifdef __cplusplus
}
#endif

#endif /* VIRADODE_H */
