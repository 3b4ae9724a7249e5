/*
 * Builds the plain-text refusals the server sends before a request reaches its service: 431 or 413
 * for a read that hit the head or body limit, 400 for more than one Host field, and 400 for a
 * WebSocket upgrade without exactly one well-formed key. Each check returns none when the request
 * passes.
 */
#include "net/request_limits.h"

#include <fmt/format.h>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace harlowmere::core {

namespace {

HttpResponse plain_text(int status, std::string_view sentence) {
  HttpResponse res;
  res.status = status;
  res.headers.set("content-type", "text/plain; charset=utf-8");
  res.headers.set("cache-control", "no-store");
  res.body = std::string(sentence) + "\n";
  return res;
}

// `name` in any case equals `lower`.
bool is_field(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() &&
         std::equal(name.begin(), name.end(), lower.begin(), [](char a, char b) {
           // Only name is lowered, so lower must be passed in lowercase or it never matches.
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

bool is_host_field(std::string_view name) { return is_field(name, "host"); }

// 16 bytes in base64: 22 characters of its alphabet and two padding ones.
bool is_sixteen_bytes_in_base64(std::string_view key) {
  // 16 bytes make six base64 groups of four characters, 24 in all; the last group carries one
  // byte, hence two padding characters.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  // Only the 22 characters before the padding are checked against the alphabet.
  return std::all_of(key.begin(), key.end() - 2, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

}  // namespace

std::optional<HttpResponse> oversized_request_answer(const boost::system::error_code& read_error,
                                                     std::size_t body_limit) {
  namespace http = boost::beast::http;
  if (read_error == http::error::header_limit) {
    return plain_text(431, fmt::format("The request's headers are larger than {} bytes. Send a "
                                       "shorter request with fewer or smaller headers.",
                                       kHeadLimit));
  }
  if (read_error == http::error::body_limit) {
    return plain_text(
        413, fmt::format("The request's body is larger than {} bytes. Send a smaller body.",
                         body_limit));
  }
  // Timeouts, resets and malformed requests get no answer; the server then just ends the
  // connection.
  return std::nullopt;
}

std::optional<HttpResponse> ambiguous_request_answer(const HttpRequest& request) {
  const auto& fields = request.headers.fields();
  // Counts every field rather than using Headers::get, which yields only the first; a request with
  // no Host passes here.
  auto hosts = std::count_if(fields.begin(), fields.end(),
                             [](const auto& field) { return is_host_field(field.first); });
  if (hosts <= 1) return std::nullopt;
  return plain_text(400, "The request has more than one Host header. Send exactly one.");
}

std::optional<HttpResponse> bad_upgrade_answer(const HttpRequest& request) {
  if (!request.websocket_upgrade) return std::nullopt;
  const auto& fields = request.headers.fields();
  std::optional<std::string_view> key;
  int keys = 0;
  for (const auto& [name, value] : fields) {
    if (!is_field(name, "sec-websocket-key")) continue;
    // key keeps the last value, but it is used only when exactly one was seen, which also
    // guarantees it is set before the dereference below.
    ++keys;
    key = value;
  }
  if (keys == 1 && is_sixteen_bytes_in_base64(*key)) return std::nullopt;
  return plain_text(400,
                    "The WebSocket request needs one Sec-WebSocket-Key header holding 16 bytes in "
                    "base64. Connect with a WebSocket client.");
}

}  // namespace harlowmere::core
