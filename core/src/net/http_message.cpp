/*
 * Implements the HTTP message helpers. Headers keeps fields in insertion order and matches names
 * regardless of ASCII case. PeerAddress holds 4 or 16 raw bytes and a port. HttpRequest splits its
 * target at the first '?'. The JSON helpers dump bodies on one line and replace invalid UTF-8
 * instead of throwing.
 */
#include "net/http_message.h"

#include <arpa/inet.h>

#include <algorithm>

namespace harlowmere::core {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             // Only ASCII letters are folded; other bytes must match exactly.
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

}  // namespace

// Returns the first matching field; later duplicates made by add are not seen here.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Removes every field of that name, in any case, then appends one, so the field moves to the end.
void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return iequals(field.first, name); });
}

bool is_readable_header_value(std::string_view value) {
  // Accepts tab and bytes 0x20–0x7E; any other control byte or any byte of 0x80 or above fails,
  // and an empty value passes.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

PeerAddress PeerAddress::v4_address(std::array<uint8_t, 4> a, uint16_t port) {
  PeerAddress peer;
  std::copy(a.begin(), a.end(), peer.bytes.begin());
  peer.port = port;
  return peer;
}

PeerAddress PeerAddress::v6_address(std::array<uint8_t, 16> a, uint16_t port) {
  PeerAddress peer;
  peer.v6 = true;
  peer.bytes = a;
  peer.port = port;
  return peer;
}

std::optional<PeerAddress> PeerAddress::parse(const std::string& text, uint16_t port) {
  // A 16-byte buffer fits either form; for IPv4 only the first four bytes are used.
  std::array<uint8_t, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) {
    return v4_address({buf[0], buf[1], buf[2], buf[3]}, port);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) return v6_address(buf, port);
  return std::nullopt;
}

bool PeerAddress::is_loopback_peer() const {
  if (!v6) return bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

std::string PeerAddress::ip() const {
  char buf[INET6_ADDRSTRLEN] = {};
  // INET6_ADDRSTRLEN fits both forms, and the zeroed buffer yields an empty string if inet_ntop
  // fails.
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  // Without a '?', find returns npos and substr keeps the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string dump_json(const nlohmann::json& value) {
  // An indent of -1 gives one line; replace writes U+FFFD for invalid UTF-8 in strings instead of
  // throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpResponse json_response(int status, const nlohmann::json& body) {
  HttpResponse res;
  res.status = status;
  res.headers.set("content-type", "application/json");
  res.body = dump_json(body);
  return res;
}

// ordered_json keeps keys in insertion order in the written body.
HttpResponse json_response(int status, const nlohmann::ordered_json& body) {
  HttpResponse res;
  res.status = status;
  res.headers.set("content-type", "application/json");
  res.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return res;
}

HttpResponse error_response(int status, std::string_view sentence) {
  // The body is {"error": sentence} with a JSON content type.
  return json_response(status, nlohmann::json{{"error", sentence}});
}

}  // namespace harlowmere::core
