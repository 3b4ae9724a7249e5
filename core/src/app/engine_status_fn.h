#pragma once

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

namespace harlowmere::core {

// The speech engine's status as /health shows it, or none. The shell passes
// one in; the services call it from any thread.
using EngineStatusFn = std::function<std::optional<nlohmann::json>()>;

}  // namespace harlowmere::core
