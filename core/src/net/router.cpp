/*
 * Splits each route pattern into segments once, at registration, and matches raw request paths
 * against them. handle tries routes in the order they were added. The first route that matches
 * both path and method answers. If only the path matched, the request gets a 405 with an Allow
 * list, and otherwise it goes to the fallback or a 404. is_blocking uses the same matching, by
 * path alone.
 */
#include "net/router.h"

namespace harlowmere::core {

namespace {

// "/a/b/" splits into "a", "b", "": the trailing slash is a segment of its own,
// so "/abbr" and "/abbr/" are different routes.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  // A path that does not start with '/' gives no segments at all.
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    // substr with npos keeps the rest, so the last segment is pushed before the break, and "/"
    // alone gives one empty segment.
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

void Router::add(std::string method, std::string pattern, RouteHandler handler, bool blocking) {
  Route route{std::move(method), {}, std::move(handler), blocking};
  for (auto part : split_path(pattern)) route.segments.emplace_back(part);
  routes_.push_back(std::move(route));
}

// Example: segments "room", ":id" against "/room/7": "room" matches literally, then "7" is the
// last part, with no slash after it, and becomes params["id"].
bool Router::match(const Route& route, std::string_view path, RouteParams& params) {
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const std::string& seg = route.segments[i];
    if (!seg.empty() && seg.front() == '*') {
      // A "*" segment needs at least one character and takes the rest, slashes included.
      if (rest.empty()) return false;
      params[seg.substr(1)] = std::string(rest);
      return true;
    }
    auto slash = rest.find('/');
    bool last = i + 1 == route.segments.size();
    std::string_view part = rest.substr(0, slash);
    // A part must be last in the route exactly when no slash follows it, so "/room/7/" and "/room"
    // both fail against "/room/:id".
    if (last != (slash == std::string_view::npos)) return false;
    if (!seg.empty() && seg.front() == ':') {
      if (part.empty()) return false;
      params[seg.substr(1)] = std::string(part);
    } else if (part != seg) {
      return false;
    }
    if (!last) rest.remove_prefix(slash + 1);
  }
  return true;
}

bool Router::is_blocking(const HttpRequest& request) const {
  for (const Route& route : routes_) {
    RouteParams params;
    if (route.blocking && match(route, request.path(), params)) return true;
  }
  return false;
}

HttpResponse Router::handle(const HttpRequest& request) const {
  std::string_view path = request.path();
  bool path_known = false;
  std::string allow;
  for (const Route& route : routes_) {
    // Fresh per route: a failed match may leave params partly filled.
    RouteParams params;
    if (!match(route, path, params)) continue;
    path_known = true;
    // HEAD reuses the GET handler, and the response's upgrade is dropped.
    bool head_on_get = request.method == "HEAD" && route.method == "GET";
    if (route.method == request.method || head_on_get) {
      HttpResponse res = route.handler(request, params);
      if (head_on_get) res.upgrade = nullptr;
      return res;
    }
    if (!allow.empty()) allow += ",";
    // With GET and POST routes on one path, a DELETE gets "GET,HEAD,POST".
    allow += route.method == "GET" ? "GET,HEAD" : route.method;
  }
  if (path_known) {
    HttpResponse res;
    res.status = 405;
    res.headers.set("allow", allow);
    return res;
  }
  // The fallback receives no params.
  return fallback_ ? fallback_(request, {}) : error_response(404, "Not found.");
}

}  // namespace harlowmere::core
