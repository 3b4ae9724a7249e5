#include "process/engine_status.h"

#include <fmt/format.h>

namespace harlowmere::engine {

std::function<std::optional<nlohmann::json>()> make_engine_status(
    std::shared_ptr<EngineProcess> speech_engine) {
  return [speech_engine]() -> std::optional<nlohmann::json> {
    uint16_t port = speech_engine->port();
    return nlohmann::json{
        {"url", fmt::format("ws://127.0.0.1:{}/asr", port)},
        {"listening", port_in_use(port)},
        {"managed", engine_state(*speech_engine) != EngineRun::stopped},
    };
  };
}

}  // namespace harlowmere::engine
