#include "main/relay_commands.h"

#include "app/services.h"
#include "main/shell_app.h"
#include "policy/request_guard.h"
#include "relay/relay.h"

namespace harlowmere::app {

using platform::IpcAnswer;
using platform::IpcCall;

namespace {

using ServicesPtr = std::shared_ptr<core::ServicesHandle>;

// The services slot stays locked while the relay is used (services first,
// relay second), so a restart cannot swap the relay out half-way.
IpcAnswer phone_test_body(const CommandContext& context, const IpcCall&) {
  return context.backend->services.services.with([](const ServicesPtr& handle) -> IpcAnswer {
    if (!handle) return IpcAnswer::failure(std::string(kServicesNotRunning));
    core::Relay& relay = *handle->state().relay;
    if (auto refused = relay.open_test_room()) return IpcAnswer::failure(*refused);
    relay.publish_to_test_room({{"t", "meta"}, {"title", "Harlowmere test"}, {"state", "live"}});
    relay.publish_to_test_room(
        {{"t", "bubble"},
         {"id", "t1"},
         {"speaker", "1"},
         {"name", "Harlowmere"},
         {"color", 1},
         {"text", "If you can read this on your phone, following along works."},
         {"time", "now"}});
    const core::ServicesConfig& config = *handle->state().config;
    const bool local_only = core::is_local_host(config.host);
    return nlohmann::json{{"room", core::kTestRoomId},
                          {"urls", core::follow_urls(config.port, core::kTestRoomId, local_only)},
                          {"lan", !local_only}};
  });
}

IpcAnswer phone_viewers_body(const CommandContext& context, const IpcCall&) {
  return context.backend->services.services.with([](const ServicesPtr& handle) -> IpcAnswer {
    if (!handle) return nlohmann::json(0);
    return nlohmann::json(handle->state().relay->test_room_remote_viewers());
  });
}

IpcAnswer set_lan_body(const CommandContext& context, const IpcCall& call) {
  const bool on = call.args().at("on").get<bool>();
  Backend& backend = *context.backend;
  backend.services.lan.set(on);
  if (context.runtime) {
    core::start_services(backend.services,
                         services_options(backend, *context.runtime, *context.env));
  }
  const std::string error = backend.services.services_error.get();
  if (error.empty()) return nlohmann::json{{"ok", true}, {"error", nullptr}};
  return nlohmann::json{{"ok", false}, {"error", error}};
}

}  // namespace

std::map<std::string, CommandBody> relay_command_bodies() {
  return {
      {"phone_test", phone_test_body},
      {"phone_viewers", phone_viewers_body},
      {"set_lan", set_lan_body},
  };
}

}  // namespace harlowmere::app
