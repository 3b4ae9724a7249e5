#include "app/routes.h"

#include "app/audio_routes.h"
#include "app/status_routes.h"

namespace harlowmere::core {

Router build_routes(const ServicesState& state, boost::asio::thread_pool& blocking) {
  Router router;
  auto fallback = [](const HttpRequest&, const RouteParams&) { return not_found(); };

  router.add("GET", "/", [](const HttpRequest&, const RouteParams&) { return services_index(); });
  router.add("GET", "/follow/:room", fallback);
  router.add("GET", "/follow/:room/", fallback);
  router.add("GET", "/ws/:room", fallback);
  auto health_route = [state](const HttpRequest&, const RouteParams&) { return health(state); };
  router.add("GET", "/health", health_route, true);
  router.add("GET", "/healthz", health_route, true);
  router.add("GET", "/.well-known/harlowmere",
             [state](const HttpRequest& req, const RouteParams&) { return well_known(state, req); });
  router.add("GET", "/abbr", fallback);
  router.add("GET", "/abbr/", fallback);
  router.add("GET", "/abbr/*term", fallback);
  router.add("POST", "/assemblyai/token", fallback);
  router.add("POST", "/assemblyai/check", fallback);
  router.add("POST", "/assemblyai/delete", fallback);
  add_audio_routes(router, state, blocking);
  router.set_fallback(fallback);
  return router;
}

}  // namespace harlowmere::core
