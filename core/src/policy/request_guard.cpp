/*
 * Decides whether an HTTP request may reach the next handler and adds CORS headers to what comes
 * back. request_guard lets unguarded paths straight through. In local mode it then requires a
 * loopback peer, a loopback Host name and no forwarding headers. In either mode it checks any
 * Origin against the configured list. It answers OPTIONS preflights itself with 204; every other
 * request goes to `next`, and the answer gets CORS and no-store headers. Each refusal is a 403
 * that also carries no-store.
 */
#include "policy/request_guard.h"

#include <array>

#include "base/text.h"

namespace harlowmere::core {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a prefix longer than the text just compares unequal
  // instead of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

HttpResponse refusal(std::string_view sentence) {
  // Refusals carry no-store like the guarded answers, so neither is kept by a cache.
  HttpResponse res = error_response(403, sentence);
  res.headers.set("cache-control", "no-store");
  return res;
}

std::optional<std::string_view> readable_header(const Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  // A value that fails is_readable_header_value counts as absent: a malformed Origin is treated as
  // no Origin, and a malformed Host becomes "".
  if (value && is_readable_header_value(*value)) return value;
  return std::nullopt;
}

}  // namespace

bool is_guarded_path(std::string_view path) {
  // The match is on exact segments: "/followers" and a bare "/ws" stay guarded.
  if (path == "/" || path == "/follow") return false;
  if (starts_with(path, "/follow/") || starts_with(path, "/ws/")) return false;
  return true;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
  for (const std::string& entry_text : allowed) {
    std::string_view entry = entry_text;
    // A "*" entry admits every origin.
    if (entry == "*") return true;
    if (entry.size() >= 2 && entry.substr(entry.size() - 2) == ":*") {
      std::string_view base = entry.substr(0, entry.size() - 2);
      if (origin == base) return true;
      if (starts_with(origin, base) && origin.size() > base.size() && origin[base.size()] == ':') {
        std::string_view digits = origin.substr(base.size() + 1);
        bool all_digits = true;
        for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
        if (all_digits) return true;
      }
      // A wildcard entry never falls through to the exact comparison below.
      continue;
    }
    // Other entries match exactly and case-sensitively; only trailing slashes on either side are
    // ignored.
    if (trim_trailing_slashes(entry) == trim_trailing_slashes(origin)) return true;
  }
  return false;
}

bool came_through_proxy(const Headers& headers) {
  // Names are lowered before matching, so these lists are lowercase. Any header with one of these
  // prefixes or names marks the request as forwarded, whatever its value.
  static constexpr std::array<std::string_view, 3> kPrefixes = {"x-forwarded-", "cf-", "ngrok-"};
  static constexpr std::array<std::string_view, 4> kNames = {"forwarded", "via", "x-real-ip",
                                                             "true-client-ip"};
  for (const auto& field : headers.fields()) {
    std::string name = base::ascii_lower(field.first);
    for (auto prefix : kPrefixes) {
      if (starts_with(name, prefix)) return true;
    }
    for (auto exact : kNames) {
      if (name == exact) return true;
    }
  }
  return false;
}

bool is_local_host(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

std::string guard_host_name(std::string_view host_header) {
  std::string_view host = base::trim_white_space(host_header);
  if (starts_with(host, "[")) {
    host.remove_prefix(1);
    // "[::1]:8780" gives "::1"; without a closing bracket, find returns npos and the rest of the
    // text is kept.
    host = host.substr(0, host.find(']'));
  } else if (auto colon = host.find(':'); colon != std::string_view::npos &&
                                          host.find(':', colon + 1) == std::string_view::npos) {
    // Only a lone colon counts as a port separator: "localhost:8780" gives "localhost", while an
    // unbracketed "::1" keeps every colon.
    host = host.substr(0, colon);
  }
  return base::ascii_lower(host);
}

void add_cors_headers(Headers& headers, std::optional<std::string_view> origin) {
  // A readable Origin is echoed back with Vary: Origin so caches keep one answer per origin;
  // otherwise the wildcard is sent.
  if (origin && is_readable_header_value(*origin)) {
    headers.set("access-control-allow-origin", *origin);
    headers.set("vary", "Origin");
  } else {
    headers.set("access-control-allow-origin", "*");
  }
  headers.set("access-control-allow-methods", "GET, POST, OPTIONS");
  headers.set("access-control-allow-headers", "Content-Type, Accept");
  headers.set("access-control-expose-headers", "X-Window-Title");
  headers.set("access-control-allow-private-network", "true");
  headers.set("access-control-max-age", "600");
}

HttpResponse request_guard(const ServicesAccess& config, const HttpRequest& request,
                           const RequestHandler& next) {
  auto origin = readable_header(request.headers, "origin");
  // Unguarded paths skip every check below and get no CORS headers from here.
  if (!is_guarded_path(request.path())) return next(request);

  if (config.mode == ServicesMode::local) {
    // The checks run in the order peer, Host, proxy headers; the first one that fails chooses the
    // refusal text.
    if (!request.peer.is_loopback_peer()) return refusal(kPeerRefused);
    // A missing or unreadable Host becomes "", which the next line refuses.
    std::string host = guard_host_name(readable_header(request.headers, "host").value_or(""));
    if (host != "localhost" && host != "127.0.0.1" && host != "::1") return refusal(kHostRefused);
    if (came_through_proxy(request.headers)) return refusal(kProxyRefused);
  }
  // A request without an Origin passes this check. The literal "null" is refused even when the
  // list holds "*".
  if (origin && (*origin == "null" || !origin_allowed(*origin, config.allowed_origins))) {
    return refusal(kOriginRefused);
  }
  // The preflight is only answered after the origin check, and `next` never sees it.
  if (request.method == "OPTIONS") {
    HttpResponse res;
    res.status = 204;
    add_cors_headers(res.headers, origin);
    return res;
  }
  HttpResponse res = next(request);
  add_cors_headers(res.headers, origin);
  // set replaces any cache-control that `next` put on its answer.
  res.headers.set("cache-control", "no-store");
  return res;
}

}  // namespace harlowmere::core
