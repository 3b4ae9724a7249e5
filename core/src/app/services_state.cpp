/*
 * Creates a server's shared state from one configuration and derives what the audio routes and the
 * AssemblyAI helper use from it. Every member is a shared pointer, so copies of the state handed
 * to routes act on the same relay, glossary, client and slots.
 */
#include "app/services_state.h"

#include "net/http_client.h"

namespace harlowmere::core {

ServicesState ServicesState::create(ServicesConfig config) {
  ServicesState state;
  auto shared = std::make_shared<const ServicesConfig>(std::move(config));
  state.config = shared;
  // The relay and the glossary are built from the same shared configuration the routes see.
  state.relay = std::make_shared<Relay>(shared->limits, shared->test_room_key);
  state.glossary = std::make_shared<Glossary>(shared->glossary_file);
  state.http = std::make_shared<HttpClient>();
  state.engine_status = std::make_shared<base::Guarded<std::shared_ptr<const EngineStatusFn>>>();
  state.capture = std::make_shared<base::Guarded<std::shared_ptr<CaptureProvider>>>();
  state.audio_queues = std::make_shared<StreamQueueCounters>();
  return state;
}

// In server mode no provider is given, even when one was set.
std::shared_ptr<CaptureProvider> capture_provider(const ServicesState& state) {
  if (state.config->mode == ServicesMode::server) return nullptr;
  return state.capture->get();
}

AudioSources audio_sources(const ServicesState& state) {
  // The slot is read on each call, so a provider set after the routes were built is still found.
  return {[state] { return capture_provider(state); }, state.audio_queues};
}

AssemblyAiUpstream assemblyai_upstream(const ServicesState& state) {
  return {state.config->assemblyai_streaming_base, state.config->assemblyai_api_base, state.http};
}

}  // namespace harlowmere::core
