#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "app/services_state.h"
#include "net/connection_registry.h"
#include "net/http_server.h"

namespace harlowmere::core {

class Runtime;

// What the shell keeps of a running server. Dropping the last copy tells the
// server to stop.
class ServicesHandle {
 public:
  ServicesHandle(ServicesState state, std::shared_ptr<ConnectionRegistry> server)
      : state_(std::move(state)), server_(std::move(server)) {}
  ~ServicesHandle();
  ServicesHandle(const ServicesHandle&) = delete;
  ServicesHandle& operator=(const ServicesHandle&) = delete;

  const ServicesState& state() const { return state_; }
  // Sends the shutdown signal: the listener closes, open requests finish,
  // WebSockets are closed with 1001.
  void shutdown() const;
  // Waits for the server task to end; false when the time ran out.
  bool wait(std::chrono::milliseconds limit) const;

 private:
  ServicesState state_;
  std::shared_ptr<ConnectionRegistry> server_;
};

// The parts of the shell's state that start_services reads and writes. Each
// slot has its own lock; none is held while start_services waits.
struct ServicesSlots {
  base::Guarded<std::shared_ptr<ServicesHandle>> services;
  base::Guarded<std::string> services_error;
  base::Guarded<bool> lan;
  // Overlapping starts (the panel and the menu at once) run one after another.
  std::mutex start_mutex;
};

struct ServicesOptions {
  Runtime* runtime = nullptr;
  std::shared_ptr<CaptureProvider> capture;
  EngineStatusFn engine_status;
  const base::Environment* env = &base::Environment::process();
  PortRange probe;
  // The bind runs on the blocking pool and always answers; the bound only
  // keeps a wedged pool from holding the caller (the menu's thread) for ever.
  // A busy computer can take seconds to get to it, which is no failure.
  std::chrono::milliseconds bind_wait = std::chrono::seconds(30);
  // How long a restart waits for the previous server before abandoning it.
  std::chrono::milliseconds stop_wait = std::chrono::seconds(5);
  // How long each connection may take to read a request and write a response.
  HttpServerLimits http_limits;
};

// (Re)starts the local services: stops the previous server (its listener is
// closed before anything is probed), builds the configuration (the probe tries
// the previous server's port first), writes the glossary template when the
// file is missing, and starts the new server. On
// success `services` holds the new handle and `services_error` is empty; on
// failure `services` is empty and `services_error` holds the sentence.
void start_services(ServicesSlots& slots, const ServicesOptions& options);

}  // namespace harlowmere::core
