// Until the desktop shell exists, the program runs the local services alone
// and stops on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>

#include "app/services.h"
#include "lib/engine_process.h"
#include "lib/engine_status.h"
#include "net/runtime.h"

int main() {
  using namespace harlowmere::core;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Runtime runtime;
  ServicesSlots slots;
  ServicesOptions options;
  options.runtime = &runtime;
  auto speech_engine = harlowmere::engine::new_engine_process(kSpeechEnginePort);
  options.engine_status = harlowmere::engine::make_engine_status(speech_engine);
  start_services(slots, options);
  if (auto handle = slots.services.get()) {
    const ServicesConfig& config = *handle->state().config;
    std::printf("Harlowmere local services listen on http://%s:%u/\n", config.host.c_str(),
                static_cast<unsigned>(config.port));
  } else {
    std::fprintf(stderr, "%s\n", slots.services_error.get().c_str());
    return 1;
  }
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  if (auto handle = slots.services.take()) {
    handle->shutdown();
    handle->wait(std::chrono::seconds(3));
  }
  return 0;
}
