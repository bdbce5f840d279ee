// The difference of two snapshots.
// (placeholder until it lands)
#include "eccinfo_int.h"

extern "C" kro_ecc_info_t *kro_get_delta_ecc_info(kro_ecc_info_t *, kro_ecc_info_t *) {
    return nullptr;
}
