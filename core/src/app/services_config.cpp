/*
 * Builds the services' configuration. Defaults come first, then the HARLOWMERE_ environment
 * variables override them one by one, then the LAN flag, and last the port choice. Later steps
 * win: HARLOWMERE_HOST replaces the server-mode host, and `lan` replaces both with 0.0.0.0.
 */
#include "app/services_config.h"

#include "app/data_dir.h"
#include "base/text.h"
#include "net/port_probe.h"

namespace harlowmere::core {

ServicesConfig default_services_config(const base::Environment& env) {
  ServicesConfig config;
  config.allowed_origins = default_allowed_origins();
  config.glossary_file = data_dir(env) / "glossary.json";
  return config;
}

namespace {

// Splits on commas and drops pieces that are empty after trimming: "a, ,b," gives {"a", "b"}.
std::vector<std::string> split_origins(std::string_view value) {
  std::vector<std::string> origins;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = base::trim_white_space(piece);
    if (!piece.empty()) origins.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return origins;
}

}  // namespace

ServicesConfig build_services_config(const base::Environment& env, bool lan, const PortRange& probe,
                                     std::optional<uint16_t> preferred) {
  ServicesConfig config = default_services_config(env);
  // An unset variable gives none, which never equals "server".
  if (env.get("HARLOWMERE_MODE") == "server") {
    config.host = "0.0.0.0";
    config.mode = ServicesMode::server;
    config.engine_url.reset();
  }
  if (auto host = env.get("HARLOWMERE_HOST")) config.host = *host;
  if (auto port = env.get("HARLOWMERE_PORT")) {
    if (auto parsed = parse_port(*port)) config.port = *parsed;
  }
  if (auto origins = env.get("HARLOWMERE_ALLOWED_ORIGINS")) {
    config.allowed_origins = split_origins(*origins);
  }
  if (auto glossary = env.get("HARLOWMERE_GLOSSARY_FILE")) config.glossary_file = *glossary;
  // A set but empty variable clears the engine address instead of setting it to "".
  if (auto engine = env.get("HARLOWMERE_ENGINE_URL")) {
    if (engine->empty()) {
      config.engine_url.reset();
    } else {
      config.engine_url = *engine;
    }
  }
  // An empty key keeps the default.
  if (auto key = env.get("HARLOWMERE_TEST_ROOM_KEY"); key && !key->empty()) {
    config.test_room_key = *key;
  }
  if (lan) config.host = "0.0.0.0";

  // An unparseable HARLOWMERE_PORT counts as unset, so the preferred port and then the range are
  // tried.
  auto fixed = env.get("HARLOWMERE_PORT");
  if (auto parsed = fixed ? parse_port(*fixed) : std::nullopt) {
    config.port = *parsed;
  } else if (preferred && *preferred != 0 && can_listen(config.host, *preferred)) {
    config.port = *preferred;
  } else {
    // When no port in the range can be listened on, the first port is kept: with 8780 to 8799 all
    // busy the result is 8780, and the later bind fails there.
    config.port = probe.first;
    // The counter is 32 bits wide, so a range ending at 65535 still ends instead of wrapping.
    for (uint32_t port = probe.first; port <= probe.last; ++port) {
      if (can_listen(config.host, static_cast<uint16_t>(port))) {
        config.port = static_cast<uint16_t>(port);
        break;
      }
    }
  }
  return config;
}

}  // namespace harlowmere::core
