#pragma once

#include <memory>

#include "app/services_state.h"
#include "lib/engine_process.h"

namespace harlowmere::engine {

// The speech engine's status as the services' /health shows it: its address,
// whether something answers on its port (an engine started elsewhere counts)
// and whether this application runs it. Always answers a value; probes the
// port for at most 500 ms.
core::EngineStatusFn make_engine_status(std::shared_ptr<EngineProcess> speech_engine);

}  // namespace harlowmere::engine
