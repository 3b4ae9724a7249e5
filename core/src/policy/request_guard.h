#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.h"
#include "policy/services_access.h"

namespace harlowmere::core {

inline constexpr std::string_view kPeerRefused =
    "This address only answers the computer it runs on.";
inline constexpr std::string_view kHostRefused =
    "This address only answers requests made to localhost.";
inline constexpr std::string_view kProxyRefused =
    "This address does not answer requests that came through a tunnel or proxy.";
inline constexpr std::string_view kOriginRefused =
    "This web page is not on the list of pages allowed to use this address.";

// False for "/", "/follow", "/follow/..." and "/ws/..."; true for every other
// raw (undecoded) path.
bool is_guarded_path(std::string_view path);

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed);

std::string_view trim_trailing_slashes(std::string_view text);

bool came_through_proxy(const Headers& headers);

// Exactly "127.0.0.1", "::1" or "localhost" (case-sensitive, whole text).
bool is_local_host(std::string_view host);

// The host part of a Host header as the guard compares it: trimmed, brackets
// or a single ":port" removed, ASCII letters lowered.
std::string guard_host_name(std::string_view host_header);

void add_cors_headers(Headers& headers, std::optional<std::string_view> origin);

using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

// Keeps the guarded paths to this computer and to allowed web pages, answers
// preflights itself and stamps CORS and no-store headers on what `next` answers.
HttpResponse request_guard(const ServicesAccess& config, const HttpRequest& request,
                           const RequestHandler& next);

}  // namespace harlowmere::core
