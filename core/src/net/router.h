#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.h"

namespace harlowmere::core {

// Parameters captured by a route pattern (":room" or "*term"), raw as sent.
using RouteParams = std::map<std::string, std::string, std::less<>>;

using RouteHandler = std::function<HttpResponse(const HttpRequest&, const RouteParams&)>;

// Matches the raw request path against patterns segment by segment. Nothing
// is decoded or normalised first, so "/follow/../health" is four segments and
// "%2F" stays three characters: what the guard classified is what is routed.
// ":name" matches one non-empty segment; "*name" matches the rest, at least
// one character. A GET route answers HEAD too; another method on a known path
// gets 405; a path with no route goes to the fallback.
class Router {
 public:
  // A `blocking` route may wait (outbound HTTP, capture starts, probes): the
  // server runs it on the blocking pool instead of a runtime thread.
  void add(std::string method, std::string pattern, RouteHandler handler, bool blocking = false);
  void set_fallback(RouteHandler handler) { fallback_ = std::move(handler); }

  HttpResponse handle(const HttpRequest& request) const;
  bool is_blocking(const HttpRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
    bool blocking = false;
  };
  static bool match(const Route& route, std::string_view path, RouteParams& params);

  std::vector<Route> routes_;
  RouteHandler fallback_;
};

}  // namespace harlowmere::core
