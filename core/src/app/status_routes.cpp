/*
 * Answers the status routes. services_index is a plain-text pointer to the main paths; /health
 * reports the mode, port, LAN state and each service's condition; /.well-known gives the service
 * addresses as seen through the request's Host; not_found is the shared uncached 404. Everything
 * is read fresh from the state on each request.
 */
#include "app/status_routes.h"

#include <fmt/format.h>

#include "policy/request_guard.h"

namespace harlowmere::core {

namespace {

nlohmann::json features() { return {{"assemblyai_token", true}, {"assemblyai_delete", true}}; }

// A provider without a sound server to take sound from has none to give.
bool app_audio_on(const ServicesState& state) {
  // Both a provider and its audio_available must say yes.
  auto provider = capture_provider(state);
  return provider != nullptr && provider->audio_available();
}

nlohmann::json engine_url_or_null(const ServicesConfig& config) {
  return config.engine_url ? nlohmann::json(*config.engine_url) : nlohmann::json(nullptr);
}

}  // namespace

HttpResponse services_index() {
  HttpResponse res;
  res.headers.set("content-type", "text/plain; charset=utf-8");
  res.headers.set("cache-control", "no-store");
  res.body =
      "Harlowmere local services. Phones open /follow/<room>; the presenter's page publishes to "
      "/ws/<room>.\n";
  return res;
}

nlohmann::json health_report(const ServicesState& state) {
  const ServicesConfig& config = *state.config;
  // A set, callable status function's answer is used; a missing or empty one, or a function that
  // returns none, falls back below.
  std::optional<nlohmann::json> engine = state.engine_status->with(
      [](const std::shared_ptr<const EngineStatusFn>& fn) -> std::optional<nlohmann::json> {
        if (fn && *fn) return (*fn)();
        return std::nullopt;
      });
  if (!engine) {
    // The fallback is {"url": ...} from the configuration, or null when there is no engine
    // address.
    engine =
        config.engine_url ? nlohmann::json{{"url", *config.engine_url}} : nlohmann::json(nullptr);
  }
  std::size_t rooms = state.relay->room_count();
  std::size_t terms = state.glossary->term_count();
  std::optional<std::string> glossary_error = state.glossary->error();

  // relay, glossary and helper always report on; the glossary's error is null unless reading it
  // failed.
  nlohmann::json services = {
      {"relay", {{"on", true}, {"rooms", rooms}}},
      {"glossary",
       {{"on", true},
        {"terms", terms},
        {"error", glossary_error ? nlohmann::json(*glossary_error) : nlohmann::json(nullptr)},
        {"file", state.glossary->file().string()}}},
      {"helper", {{"on", true}, {"features", features()}}},
      {"engine", *engine},
      {"appAudio", {{"on", app_audio_on(state)}}},
  };
  return {
      {"ok", true},
      {"name", kServicesName},
      {"version", kServicesVersion},
      {"mode", to_string(config.mode)},
      {"auth", "none"},
      {"port", config.port},
      {"lan", !is_local_host(config.host)},
      {"features", features()},
      {"services", services},
  };
}

HttpResponse health(const ServicesState& state) { return json_response(200, health_report(state)); }

HttpResponse well_known(const ServicesState& state, const HttpRequest& request) {
  auto host_header = request.headers.get("host");
  // An absent or unreadable Host header falls back to "localhost".
  std::string host = host_header && is_readable_header_value(*host_header)
                         ? std::string(*host_header)
                         : std::string("localhost");
  bool secure =
      request.headers.get("x-forwarded-proto") == std::optional<std::string_view>("https");
  std::string http = secure ? "https" : "http";
  std::string ws = secure ? "wss" : "ws";
  nlohmann::json body = {
      {"name", kServicesName},
      {"version", kServicesVersion},
      {"mode", to_string(state.config->mode)},
      {"auth", "none"},
      {"services",
       {
           {"relay",
            {{"url", fmt::format("{}://{}", ws, host)},
             {"viewer", fmt::format("{}://{}/follow/{{room}}", http, host)}}},
           {"glossary", {{"url", fmt::format("{}://{}/abbr/{{keywords}}", http, host)}}},
           {"helper", {{"url", fmt::format("{}://{}", http, host)}}},
           {"engine", {{"url", engine_url_or_null(*state.config)}}},
       }},
  };
  return json_response(200, body);
}

HttpResponse not_found() {
  HttpResponse res = error_response(404, "Not found. Try /health.");
  res.headers.set("cache-control", "no-store");
  return res;
}

}  // namespace harlowmere::core
