/*
 * Checks a room id taken from the path and serves the one embedded follow page for every valid id,
 * with headers that keep it uncached, unsniffed and free of a referrer.
 */
#include "app/follow_page.h"

#include "app/status_routes.h"

namespace harlowmere::core {

bool is_follow_room(std::string_view room) {
  if (room.empty() || room.size() > 64) return false;
  for (char c : room) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

HttpResponse serve_follow_page(const RouteParams& params) {
  auto room = params.find("room");
  // A missing or malformed room and a page absent from the embedded set get the same 404.
  if (room == params.end() || !is_follow_room(room->second)) return not_found();
  auto page = base::find_embedded(embedded::follow_page(), "follow/index.html");
  if (!page) return not_found();
  HttpResponse res;
  res.headers.set("content-type", "text/html; charset=utf-8");
  res.headers.set("cache-control", "no-store");
  res.headers.set("referrer-policy", "no-referrer");
  res.headers.set("x-content-type-options", "nosniff");
  res.body = std::string(*page);
  return res;
}

}  // namespace harlowmere::core
