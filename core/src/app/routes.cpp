/*
 * Assembles the router for the local services. Handlers capture the state by value; its members
 * are shared pointers, so every handler and every other copy reach the same relay, glossary, HTTP
 * client and slots. A final `true` on add marks a route as blocking; the server asks the router
 * about this through is_blocking. Unmatched requests get the 404 fallback.
 */
#include "app/routes.h"

#include "app/follow_page.h"
#include "app/status_routes.h"
#include "audio/audio_routes.h"
#include "glossary/glossary_routes.h"
#include "helper/assemblyai.h"
#include "relay/relay_socket.h"

namespace harlowmere::core {

Router build_routes(const ServicesState& state, boost::asio::thread_pool& blocking) {
  Router router;
  auto fallback = [](const HttpRequest&, const RouteParams&) { return not_found(); };

  router.add("GET", "/", [](const HttpRequest&, const RouteParams&) { return services_index(); });
  auto follow_route = [](const HttpRequest&, const RouteParams& params) {
    return serve_follow_page(params);
  };
  router.add("GET", "/follow/:room", follow_route);
  router.add("GET", "/follow/:room/", follow_route);
  router.add("GET", "/ws/:room",
             [relay = state.relay, access = ServicesAccess(*state.config)](
                 const HttpRequest& req, const RouteParams& params) {
               return relay_upgrade(relay, access, req, params);
             });
  // One handler serves both /health and /healthz.
  auto health_route = [state](const HttpRequest&, const RouteParams&) { return health(state); };
  router.add("GET", "/health", health_route, true);
  router.add("GET", "/healthz", health_route, true);
  router.add("GET", "/.well-known/harlowmere", [state](const HttpRequest& req, const RouteParams&) {
    return well_known(state, req);
  });
  // The glossary routes read the file, which may be slow: the blocking pool.
  auto glossary = state.glossary;
  auto abbr_list = [glossary](const HttpRequest&, const RouteParams&) {
    return abbr_index(*glossary);
  };
  router.add("GET", "/abbr", abbr_list, true);
  router.add("GET", "/abbr/", abbr_list, true);
  router.add(
      "GET", "/abbr/*term",
      [glossary](const HttpRequest&, const RouteParams& params) {
        return abbr_lookup(*glossary, params.find("term")->second);
      },
      true);
  // Builds one handler per action. The upstream is computed once here, so the three helper routes
  // share its addresses and HTTP client.
  auto helper_route = [upstream = assemblyai_upstream(state)](AssemblyAiAction action) {
    return [upstream, action](const HttpRequest& req, const RouteParams&) {
      return assemblyai_helper(upstream, req, action);
    };
  };
  router.add("POST", "/assemblyai/token", helper_route(AssemblyAiAction::token), true);
  router.add("POST", "/assemblyai/check", helper_route(AssemblyAiAction::check), true);
  router.add("POST", "/assemblyai/delete", helper_route(AssemblyAiAction::remove), true);
  // The audio routes get the pool itself, for routes that move blocking work onto it from their
  // own tasks.
  add_audio_routes(router, audio_sources(state), blocking);
  router.set_fallback(fallback);
  return router;
}

}  // namespace harlowmere::core
