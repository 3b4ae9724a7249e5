#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/services_state.h"
#include "net/connection_registry.h"
#include "net/http_server.h"

namespace harlowmere::core {

class Runtime;

// Starts the services' server task on the runtime: binds host:port from the
// state's configuration, reports the bound port through `ready` (none when the
// bind failed; called exactly once), then serves every route behind the request
// guard and sweeps the relay every minute until the registry is shut down.
// The registry empties once the listener and every connection have ended.
std::shared_ptr<ConnectionRegistry> run_services(Runtime& runtime, ServicesState state,
                                                 std::function<void(std::optional<uint16_t>)> ready,
                                                 HttpServerLimits limits = {});

}  // namespace harlowmere::core
