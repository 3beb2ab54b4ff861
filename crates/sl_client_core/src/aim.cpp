/*
 * Pins edge results of the angle helpers at compile time.
 */
#include "sl_client_core/aim.hpp"

namespace sl_client_core {

static_assert(wrap_millideg(-1) == 359999);
static_assert(wrap_millideg(-360000) == 0);
static_assert(facing_millideg(32767) == 36700);

}  // namespace sl_client_core
