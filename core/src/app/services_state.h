#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/engine_status_fn.h"
#include "app/services_config.h"
#include "audio/audio_routes.h"
#include "audio/capture_provider.h"
#include "audio/stream_queue.h"
#include "base/guarded.h"
#include "glossary/glossary.h"
#include "helper/assemblyai.h"
#include "relay/relay.h"

namespace harlowmere::core {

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

// What the audio routes and the AssemblyAI helper use of the state.
AudioSources audio_sources(const ServicesState& state);
AssemblyAiUpstream assemblyai_upstream(const ServicesState& state);

}  // namespace harlowmere::core
