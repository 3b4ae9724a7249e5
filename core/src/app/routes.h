#pragma once

#include <boost/asio/thread_pool.hpp>

#include "app/services_state.h"
#include "net/router.h"

namespace harlowmere::core {

// Every route of the local services, with the fallback; the guard is applied
// by the caller in front of all of them. `blocking` is the runtime's pool, for
// routes that hand blocking work over from their own tasks.
Router build_routes(const ServicesState& state, boost::asio::thread_pool& blocking);

}  // namespace harlowmere::core
