#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/capture_provider.h"
#include "app/services_config.h"
#include "app/stream_queue.h"
#include "base/guarded.h"
#include "glossary/glossary.h"
#include "relay/relay.h"

namespace harlowmere::core {

// The speech engine's status as /health shows it, or none.
using EngineStatusFn = std::function<std::optional<nlohmann::json>()>;

class HttpClient;

// What every route handler and the guard share. Copies share the same parts.
struct ServicesState {
  std::shared_ptr<const ServicesConfig> config;
  std::shared_ptr<Relay> relay;
  std::shared_ptr<Glossary> glossary;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<base::Guarded<std::shared_ptr<const EngineStatusFn>>> engine_status;
  std::shared_ptr<base::Guarded<std::shared_ptr<CaptureProvider>>> capture;
  // What the audio stream queues of this server dropped at their cap.
  std::shared_ptr<StreamQueueCounters> audio_queues;

  // A fresh state for `config`: empty relay, unread glossary, empty slots.
  static ServicesState create(ServicesConfig config);
};

// The capture provider for the audio routes and /health: none in server mode.
std::shared_ptr<CaptureProvider> capture_provider(const ServicesState& state);

}  // namespace harlowmere::core
