#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"

namespace harlowmere::core {

enum class ServicesMode { local, server };

std::string_view to_string(ServicesMode mode);

// The relay's limits; fixed defaults with no environment override.
struct RelayLimits {
  uint64_t max_rooms = 20;
  uint64_t max_viewers = 500;
  uint64_t history = 500;
  uint64_t message_bytes = 32768;
  double publisher_per_second = 60.0;
  uint64_t idle_hours = 2;
  uint64_t max_hours = 24;
};

// The setup test room's presenter key when HARLOWMERE_TEST_ROOM_KEY is unset.
inline constexpr std::string_view kDefaultTestRoomKey = "probe-word-plain-by-larks-5839";

inline constexpr uint16_t kSpeechEnginePort = 8765;
inline constexpr std::string_view kSpeechEngineUrl = "ws://127.0.0.1:8765/asr";

struct ServicesConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 8780;
  ServicesMode mode = ServicesMode::local;
  std::vector<std::string> allowed_origins;
  std::filesystem::path glossary_file;
  std::optional<std::string> engine_url = std::string(kSpeechEngineUrl);
  std::string assemblyai_streaming_base = "https://streaming.assemblyai.com";
  std::string assemblyai_api_base = "https://api.assemblyai.com";
  RelayLimits limits;
  std::string test_room_key = std::string(kDefaultTestRoomKey);
};

// The nine origins that may use the guarded routes by default.
std::vector<std::string> default_allowed_origins();

ServicesConfig default_services_config(const base::Environment& env = base::Environment::process());

// A port number by the services' grammar: ASCII digits with at most one
// leading "+", value 0 to 65535. Anything else is not a port.
std::optional<uint16_t> parse_port(std::string_view text);

// The ports tried, in order, when HARLOWMERE_PORT gives none.
struct PortRange {
  uint16_t first = 8780;
  uint16_t last = 8799;
};

// Whether a listening socket can be bound on host:port right now (address
// reuse on, backlog 128); the socket is closed again at once.
bool can_listen(const std::string& host, uint16_t port);

// Steps 2 to 9 of building a configuration: defaults, the HARLOWMERE_
// variables, the LAN flag and the port choice. The engine address is left as
// the environment made it; start_services fixes it afterwards.
ServicesConfig build_services_config(const base::Environment& env, bool lan,
                                     const PortRange& probe = PortRange{});

}  // namespace harlowmere::core
