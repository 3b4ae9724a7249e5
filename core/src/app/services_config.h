#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "policy/services_access.h"
#include "relay/relay_limits.h"

namespace harlowmere::core {

inline constexpr uint16_t kSpeechEnginePort = 8765;
inline constexpr std::string_view kSpeechEngineUrl = "ws://127.0.0.1:8765/asr";

struct ServicesConfig : ServicesAccess {
  std::filesystem::path glossary_file;
  std::optional<std::string> engine_url = std::string(kSpeechEngineUrl);
  std::string assemblyai_streaming_base = "https://streaming.assemblyai.com";
  std::string assemblyai_api_base = "https://api.assemblyai.com";
  RelayLimits limits;
  std::string test_room_key = std::string(kDefaultTestRoomKey);
};

ServicesConfig default_services_config(const base::Environment& env = base::Environment::process());

// The ports tried, in order, when HARLOWMERE_PORT gives none.
struct PortRange {
  uint16_t first = 8780;
  uint16_t last = 8799;
};

// Steps 2 to 9 of building a configuration: defaults, the HARLOWMERE_
// variables, the LAN flag and the port choice. The engine address is left as
// the environment made it; start_services fixes it afterwards. Without a
// valid HARLOWMERE_PORT, `preferred` (the port a restarted server had) is
// tried before the range, so a restart keeps its port when it is free.
ServicesConfig build_services_config(const base::Environment& env, bool lan,
                                     const PortRange& probe = PortRange{},
                                     std::optional<uint16_t> preferred = std::nullopt);

}  // namespace harlowmere::core
