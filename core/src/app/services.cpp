/*
 * Restarts the local services under one lock. start_services stops and waits for the previous
 * server, builds a configuration that prefers the previous port, starts run_services and waits a
 * bounded time for the bind. The outcome goes into the shared slots: either a handle, or an error
 * sentence. ServicesHandle ties the server's registry to the state it was started with.
 */
#include "app/services.h"

#include <fmt/format.h>

#include <cstdio>
#include <future>
#include <optional>

#include "app/server.h"
#include "glossary/glossary.h"
#include "net/runtime.h"

namespace harlowmere::core {

// Dropping the handle only signals the stop; it does not wait.
ServicesHandle::~ServicesHandle() { shutdown(); }

void ServicesHandle::shutdown() const { server_->shutdown(); }

bool ServicesHandle::wait(std::chrono::milliseconds limit) const {
  return server_->wait_until_empty(limit);
}

void start_services(ServicesSlots& slots, const ServicesOptions& options) {
  // Only the start mutex is held for the whole restart. Each slot takes its own lock just for its
  // set, get or take.
  std::lock_guard serial(slots.start_mutex);

  // The previous server goes first, listener and all, so the new one can
  // take its port again: a follow address or QR code handed out before a LAN
  // toggle keeps working, and the port does not climb with every toggle.
  std::optional<uint16_t> previous_port;
  // take empties the slot, so it stays empty while the restart runs.
  if (std::shared_ptr<ServicesHandle> previous = slots.services.take()) {
    previous_port = previous->state().config->port;
    previous->shutdown();
    // After a timeout the new server is still started. If the old listener still holds the port,
    // can_listen fails on it and the range is probed instead.
    if (!previous->wait(options.stop_wait)) {
      std::fprintf(stderr,
                   "services stopped: the previous server did not finish within %lld ms; it was "
                   "abandoned\n",
                   static_cast<long long>(options.stop_wait.count()));
    }
  }

  bool lan = slots.lan.get();
  ServicesConfig config = build_services_config(*options.env, lan, options.probe, previous_port);
  // The engine address is set to the fixed local speech engine, whatever the environment gave.
  config.engine_url = std::string(kSpeechEngineUrl);

  write_glossary_template_if_missing(config.glossary_file);
  uint16_t configured_port = config.port;
  ServicesState state = ServicesState::create(std::move(config));

  if (options.capture) state.capture->set(options.capture);
  if (options.engine_status) {
    state.engine_status->set(std::make_shared<const EngineStatusFn>(options.engine_status));
  }

  // The promise is shared with the callback, so a bind that answers after bind_wait still has a
  // live promise to set.
  auto promise = std::make_shared<std::promise<std::optional<uint16_t>>>();
  auto bound = promise->get_future();
  auto server = run_services(
      *options.runtime, state,
      [promise](std::optional<uint16_t> port) { promise->set_value(port); }, options.http_limits);

  std::optional<uint16_t> port;
  // A failed bind and an answer that misses the wait both leave `port` empty.
  if (bound.wait_for(options.bind_wait) == std::future_status::ready) port = bound.get();
  if (!port) {
    slots.services_error.set(
        fmt::format("The services could not start on port {} (is another program using it?).",
                    configured_port));
    server->shutdown();
    return;
  }
  // run_services received its own copy of the state, and its port rewrite did not reach this copy.
  // The handle's state is brought to the bound port here.
  if (*port != state.config->port) {
    ServicesConfig with_port = *state.config;
    with_port.port = *port;
    state.config = std::make_shared<const ServicesConfig>(std::move(with_port));
  }
  slots.services_error.set(std::string());
  slots.services.set(std::make_shared<ServicesHandle>(std::move(state), std::move(server)));
}

}  // namespace harlowmere::core
