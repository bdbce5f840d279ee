// The snapshot module: snapshot record and source selection.
// (placeholder until it lands)
#include "viradode.h"

extern "C" {
kro_ecc_info_t *kro_alloc_ecc_info(void) { return nullptr; }
kro_ecc_info_t *kro_get_ecc_info(void) { return nullptr; }
kro_ecc_info_t *kro_dup_ecc_info(kro_ecc_info_t *) { return nullptr; }
void kro_free_ecc_info(kro_ecc_info_t *) {}
kro_ecc_info_t *kro_get_delta_ecc_info(kro_ecc_info_t *, kro_ecc_info_t *) { return nullptr; }
}
