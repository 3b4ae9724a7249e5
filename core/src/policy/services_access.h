#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlowmere::core {

enum class ServicesMode { local, server };

std::string_view to_string(ServicesMode mode);

// Where the services listen and which pages may use them: the part of the
// configuration that the guard, the relay's admission and the follow
// addresses read.
struct ServicesAccess {
  std::string host = "127.0.0.1";
  uint16_t port = 8780;
  ServicesMode mode = ServicesMode::local;
  std::vector<std::string> allowed_origins;
};

// The nine origins that may use the guarded routes by default.
std::vector<std::string> default_allowed_origins();

// A port number by the services' grammar: ASCII digits with at most one
// leading "+", value 0 to 65535. Anything else is not a port.
std::optional<uint16_t> parse_port(std::string_view text);

}  // namespace harlowmere::core
