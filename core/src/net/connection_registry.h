#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace harlowmere::core {

// The open connections of one server: each registers what stops it, and the
// server has ended once every registration (the accept loop's included) is gone.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  ConnectionRegistry() = default;
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Registered until the handle is dropped. After shutdown has begun, `stop`
  // is called at once.
  std::shared_ptr<void> add(std::function<void()> stop);

  // Calls every registered stop once; later registrations are stopped at once.
  void shutdown();
  bool shutting_down() const;

  // Waits until no registration is left or the time has passed.
  bool wait_until_empty(std::chrono::milliseconds limit);

 private:
  void remove(uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable empty_;
  std::map<uint64_t, std::function<void()>> stops_;
  uint64_t next_id_ = 0;
  bool shutting_down_ = false;
};

}  // namespace harlowmere::core
