/*
 * Names the services mode, supplies the default origin list and parses port numbers.
 */
#include "policy/services_access.h"

namespace harlowmere::core {

std::string_view to_string(ServicesMode mode) {
  return mode == ServicesMode::server ? "server" : "local";
}

std::vector<std::string> default_allowed_origins() {
  return {
      "https://ostrovel.example", "https://www.ostrovel.example", "https://harlowmere.localhost",
      "http://localhost:*",       "http://127.0.0.1:*",           "https://localhost:*",
      "harlowmere://localhost",   "http://harlowmere.localhost",  "https://harlowmere.localhost",
  };
}

std::optional<uint16_t> parse_port(std::string_view text) {
  // At most one leading '+' is dropped. Checking the value after each digit stops before the
  // 32-bit value can overflow: "65536" and long digit runs are refused, while "0080" gives 80.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace harlowmere::core
