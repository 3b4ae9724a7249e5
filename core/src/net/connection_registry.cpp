/*
 * Tracks a server's live connections as stop callbacks keyed by increasing ids. Each add returns a
 * handle whose deleter removes its entry. shutdown runs every stop once, outside the lock, and
 * wait_until_empty blocks until the last entry is removed.
 */
#include "net/connection_registry.h"

#include <vector>

#include "net/websocket_upgrade.h"

namespace harlowmere::core {

std::shared_ptr<void> ConnectionRegistry::add(std::function<void()> stop) {
  uint64_t id;
  bool stop_now;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    stop_now = shutting_down_;
    stops_.emplace(id, stop);
  }
  // The stop runs outside the lock so that it may call back into the registry without deadlocking.
  if (stop_now && stop) stop();
  auto self = shared_from_this();
  // The handle owns no pointer; destroying its last copy runs remove, and the captured self keeps
  // the registry alive until then.
  return std::shared_ptr<void>(nullptr, [self, id](void*) { self->remove(id); });
}

void ConnectionRegistry::remove(uint64_t id) {
  std::lock_guard lock(mutex_);
  stops_.erase(id);
  if (stops_.empty()) empty_.notify_all();
}

void ConnectionRegistry::shutdown() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    shutting_down_ = true;
    // Copies are taken so the stops can run after the lock is released.
    for (auto& [id, stop] : stops_) stops.push_back(stop);
  }
  for (auto& stop : stops) {
    if (stop) stop();
  }
}

bool ConnectionRegistry::shutting_down() const {
  std::lock_guard lock(mutex_);
  return shutting_down_;
}

bool ConnectionRegistry::wait_until_empty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return empty_.wait_for(lock, limit, [this] { return stops_.empty(); });
}

std::shared_ptr<void> WebSocketUpgrade::on_shutdown(std::function<void()> close) {
  return registry_->add(std::move(close));
}

}  // namespace harlowmere::core
