/*
 * Relays a page's AssemblyAI request: a body of at most 4096 bytes is parsed, the trimmed key is
 * checked against a pattern, and one outbound exchange is made, a DELETE of a transcript or a GET
 * of a streaming token. Non-success answers are mapped to the page's statuses by unsuccessful,
 * which pulls a short detail from AssemblyAI's own body. The patterns are function-local statics,
 * built on first use.
 */
#include "helper/assemblyai.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>

#include "base/json.h"
#include "base/text.h"
#include "net/http_client.h"

namespace harlowmere::core {

namespace {

constexpr std::size_t kMaxBody = 4096;
// The echoed detail is cut to 200 Unicode scalar values.
constexpr std::size_t kDetailChars = 200;
constexpr std::string_view kUserAgent = "Harlowmere-token-helper/1";

constexpr std::string_view kSmallJsonBody = "Send a small JSON body.";
constexpr std::string_view kSendKey = "Send the AssemblyAI API key as \"key\".";
constexpr std::string_view kSendId = "Send the transcript id as \"id\".";
constexpr std::string_view kKeyRefused = "AssemblyAI did not accept the key.";
constexpr std::string_view kTooMany = "AssemblyAI says too many requests.";

const std::regex& key_pattern() {
  // Keys are 8 to 200 characters from letters, digits and . _ ~ + / = -.
  static const std::regex pattern("^[A-Za-z0-9._~+/=-]{8,200}$");
  return pattern;
}

const std::regex& id_pattern() {
  static const std::regex pattern("^[A-Za-z0-9-]{8,64}$");
  return pattern;
}

// A JSON number cut to an integer and held within [low, high]; anything else
// gives `fallback`.
int64_t held_number(const nlohmann::json& body, const char* name, int64_t low, int64_t high,
                    int64_t fallback) {
  // A missing field or a non-number gives the fallback; with low 1 and high 600, 0.9 truncates to
  // 0 and gives 1, 1e30 gives 600, -5 gives 1.
  auto it = body.find(name);
  if (it == body.end() || !it->is_number()) return fallback;
  // Unsigned is checked first so a value past the int64 range is held to high instead of wrapping
  // when read as signed.
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    return value > static_cast<uint64_t>(high) ? high : std::max(low, static_cast<int64_t>(value));
  }
  if (it->is_number_integer()) return std::clamp(it->get<int64_t>(), low, high);
  double value = std::trunc(it->get<double>());
  // Negated so that a NaN also lands on low.
  if (!(value >= static_cast<double>(low))) return low;
  if (value > static_cast<double>(high)) return high;
  return static_cast<int64_t>(value);
}

// AssemblyAI's own message: its `detail`, else its `error`, else nothing.
std::string detail_of(const std::string& answer_body) {
  nlohmann::json answer = base::parse_json(answer_body);
  if (!answer.is_object()) return std::string();
  for (const char* name : {"detail", "error"}) {
    auto it = answer.find(name);
    if (it == answer.end()) continue;
    // A detail that is present but not a string ends the search; error is not tried.
    if (!it->is_string()) return std::string();
    return std::string(base::cut_chars(it->get_ref<const std::string&>(), kDetailChars));
  }
  return std::string();
}

HttpResponse failure(int status, std::string_view sentence, const std::string& detail) {
  return json_response(status, nlohmann::json{{"error", sentence}, {"detail", detail}});
}

// The answer for an exchange that AssemblyAI did not count as a success.
HttpResponse unsuccessful(const OutboundResponse& response) {
  std::string detail = detail_of(response.body);
  long status = response.status;
  // 401 and 403 become 401, 429 passes through, a 404 whose detail mentions "api key" in any case
  // counts as a refused key, and anything else is 502, e.g. 500 gives "AssemblyAI answered 500."
  if (status == 401 || status == 403) return failure(401, kKeyRefused, detail);
  if (status == 429) return failure(429, kTooMany, detail);
  if (status == 404 && base::lower_case(detail).find("api key") != std::string::npos) {
    return failure(401, kKeyRefused, detail);
  }
  return failure(502, fmt::format("AssemblyAI answered {}.", status), detail);
}

HttpResponse unreachable(const std::string& why) {
  return error_response(502, fmt::format("Could not reach AssemblyAI: {}", why));
}

}  // namespace

HttpResponse assemblyai_helper(const AssemblyAiUpstream& upstream, const HttpRequest& request,
                               AssemblyAiAction action, std::chrono::milliseconds deadline) {
  // Empty and oversized bodies are refused before any parsing.
  if (request.body.empty() || request.body.size() > kMaxBody) {
    return error_response(400, kSmallJsonBody);
  }
  nlohmann::json body = base::parse_json(request.body);
  if (!body.is_object()) return error_response(400, kSmallJsonBody);

  auto key_field = body.find("key");
  if (key_field == body.end() || !key_field->is_string()) return error_response(400, kSendKey);
  // Unicode white space at both ends is dropped; the trimmed key is what goes upstream.
  std::string key(base::trim_white_space(key_field->get_ref<const std::string&>()));
  // The length check first keeps the regex engine's work small.
  if (key.size() > 200 || !std::regex_match(key, key_pattern())) {
    return error_response(400, kSendKey);
  }

  OutboundRequest outbound;
  // The key is the bare Authorization value, with no scheme before it.
  outbound.headers = {{"Authorization", key}, {"User-Agent", std::string(kUserAgent)}};
  outbound.timeout = deadline;

  if (action == AssemblyAiAction::remove) {
    // The id is length-checked before the regex, like the key, and must be 8 to 64 letters, digits
    // or hyphens.
    auto id_field = body.find("id");
    if (id_field == body.end() || !id_field->is_string() ||
        id_field->get_ref<const std::string&>().size() > 64 ||
        !std::regex_match(id_field->get_ref<const std::string&>(), id_pattern())) {
      return error_response(400, kSendId);
    }
    outbound.method = "DELETE";
    outbound.url = fmt::format("{}/v2/transcript/{}", upstream.api_base,
                               id_field->get_ref<const std::string&>());
    auto result = upstream.http->send(outbound);
    if (!result) return unreachable(result.error());
    const auto& response = result.value();
    // Any 2xx counts as deleted.
    if (response.status >= 200 && response.status <= 299) {
      return json_response(200, nlohmann::json{{"ok", true}});
    }
    return unsuccessful(response);
  }

  // Token lifetime defaults to 60 seconds within 1 to 600; session length defaults to 10800 within
  // 60 to 10800.
  int64_t expires = held_number(body, "expires_in_seconds", 1, 600, 60);
  int64_t max_session = held_number(body, "max_session_duration_seconds", 60, 10800, 10800);
  outbound.method = "GET";
  outbound.url = fmt::format("{}/v3/token?expires_in_seconds={}&max_session_duration_seconds={}",
                             upstream.streaming_base, expires, max_session);
  auto result = upstream.http->send(outbound);
  if (!result) return unreachable(result.error());
  const auto& response = result.value();
  // A 200 without a string token also goes to unsuccessful, answering 502 with "AssemblyAI
  // answered 200."
  if (response.status == 200) {
    nlohmann::json answer = base::parse_json(response.body);
    if (answer.is_object()) {
      auto token = answer.find("token");
      if (token != answer.end() && token->is_string()) {
        // The token obtained is discarded; the page only learns that the key works.
        if (action == AssemblyAiAction::check) {
          return json_response(200, nlohmann::json{{"live", true}, {"ok", true}});
        }
        return json_response(200,
                             nlohmann::json{{"expires_in_seconds", expires}, {"token", *token}});
      }
    }
  }
  return unsuccessful(response);
}

}  // namespace harlowmere::core
