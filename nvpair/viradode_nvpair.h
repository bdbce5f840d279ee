/*
 * viradode_nvpair.h - name-value lists (libvnvpair.so.1).
 *
 * A list holds named values in the order they were added: unsigned 64-bit
 * integers, strings and nested lists.  Adding a name that exists replaces
 * its value.  Results: 0 for success, else an error number (ENOMEM, EINVAL,
 * ENOENT, EOVERFLOW).  Lists are packed into a byte form for storage;
 * unpacking refuses malformed input with EINVAL.  Lists nest at most 32
 * levels below the outermost one: adding or packing deeper nesting fails
 * with EINVAL, as unpacking it does.
 */
#ifndef VIRADODE_NVPAIR_H
#define VIRADODE_NVPAIR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nvlist nvlist_t;
typedef struct nvpair nvpair_t;

typedef enum {
    NVP_TYPE_UINT64 = 1,
    NVP_TYPE_STRING = 2,
    NVP_TYPE_NVLIST = 3
} nvp_type_t;

int nvlist_alloc(nvlist_t **nvlp, unsigned flags, int unused);
void nvlist_free(nvlist_t *nvl);
int nvlist_dup(const nvlist_t *nvl, nvlist_t **nvlp, int flags);

int nvlist_add_uint64(nvlist_t *nvl, const char *name, uint64_t val);
int nvlist_add_string(nvlist_t *nvl, const char *name, const char *val);
/* Adds a copy of val; EINVAL when val nests 32 levels or more below it. */
int nvlist_add_nvlist(nvlist_t *nvl, const char *name, const nvlist_t *val);

int nvlist_lookup_uint64(const nvlist_t *nvl, const char *name, uint64_t *val);
/* The string and the list stay owned by nvl. */
int nvlist_lookup_string(const nvlist_t *nvl, const char *name, const char **val);
int nvlist_lookup_nvlist(const nvlist_t *nvl, const char *name, nvlist_t **val);

/* Walk the pairs in order: NULL gives the first, the last gives NULL. */
nvpair_t *nvlist_next_nvpair(const nvlist_t *nvl, const nvpair_t *prev);
const char *nvpair_name(const nvpair_t *p);
nvp_type_t nvpair_type(const nvpair_t *p);
int nvpair_value_uint64(const nvpair_t *p, uint64_t *val);
int nvpair_value_string(const nvpair_t *p, const char **val);
int nvpair_value_nvlist(const nvpair_t *p, nvlist_t **val);

/* Packed form: *bufp is allocated with malloc and released by the caller.
 * nvlist_pack fails with EINVAL for a list nested more than 32 levels deep
 * and with EOVERFLOW when a count or a length exceeds 32 bits (a string or
 * a nested list of 4 GiB or more). */
int nvlist_pack(const nvlist_t *nvl, char **bufp, size_t *lenp);
int nvlist_unpack(const char *buf, size_t len, nvlist_t **nvlp);

/* Tests: make the nth allocation from now fail (0: none). */
void nvpair_test_fail_alloc_at(long n);
/* Tests: the largest count or length nvlist_pack accepts in a field
 * (0: the 32-bit maximum), so that lists of a few bytes reach the limit. */
void nvpair_test_set_field_max(uint64_t max);

#ifdef __cplusplus
}
#endif

#endif
