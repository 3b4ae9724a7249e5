#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace harlowmere::core {

// Header fields in the order received; names keep their case, lookups ignore it.
class Headers {
 public:
  // The first value of `name`, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  // Replaces every field called `name` with one field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when every byte is visible ASCII (space to "~") or a tab.
bool is_readable_header_value(std::string_view value);

// The peer of a connection, as the operating system reported it.
struct PeerAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  uint16_t port = 0;

  static PeerAddress v4_address(std::array<uint8_t, 4> a, uint16_t port = 0);
  static PeerAddress v6_address(std::array<uint8_t, 16> a, uint16_t port = 0);
  // Parses "1.2.3.4" or an IPv6 text; none for anything else.
  static std::optional<PeerAddress> parse(const std::string& text, uint16_t port = 0);
  bool is_loopback_peer() const;  // 127.x.x.x, or exactly ::1
  std::string ip() const;
};

class WebSocketUpgrade;

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // raw request target, never decoded
  Headers headers;
  std::string body;
  PeerAddress peer;
  bool websocket_upgrade = false;  // a valid WebSocket upgrade request

  std::string_view path() const;   // target before "?"
  std::string_view query() const;  // target after "?", without it
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by handlers that take the connection over as a WebSocket; the server
  // calls it instead of writing this response.
  std::function<void(WebSocketUpgrade&)> upgrade;
};

// A JSON answer: status, "application/json", keys as the value holds them.
HttpResponse json_response(int status, const nlohmann::json& body);
HttpResponse json_response(int status, const nlohmann::ordered_json& body);
// {"error": sentence} with the given status.
HttpResponse error_response(int status, std::string_view sentence);
std::string dump_json(const nlohmann::json& value);

}  // namespace harlowmere::core
