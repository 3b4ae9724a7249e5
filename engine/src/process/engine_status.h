#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "process/engine_process.h"

namespace harlowmere::engine {

// The speech engine's status as the services' /health shows it: its address,
// whether something answers on its port (an engine started elsewhere counts)
// and whether this application runs it. Always answers a value; probes the
// port for at most 500 ms. The services take it as their EngineStatusFn.
std::function<std::optional<nlohmann::json>()> make_engine_status(
    std::shared_ptr<EngineProcess> speech_engine);

}  // namespace harlowmere::engine
