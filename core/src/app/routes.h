#pragma once

#include "app/router.h"
#include "app/services_state.h"

namespace harlowmere::core {

// Every route of the local services, with the fallback; the guard is applied
// by the caller in front of all of them.
Router build_routes(const ServicesState& state);

}  // namespace harlowmere::core
