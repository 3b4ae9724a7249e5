#pragma once

#include <cstddef>
#include <mutex>

#include "app/services_config.h"

namespace harlowmere::core {

// The rooms that presenters publish to and phones follow. One lock guards all
// rooms; it is never held across I/O.
class Relay {
 public:
  explicit Relay(RelayLimits limits) : limits_(limits) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  const RelayLimits& limits() const { return limits_; }
  std::size_t room_count() const;
  // Closes rooms past their idle or total lifetime.
  void sweep_rooms();

 private:
  RelayLimits limits_;
  mutable std::mutex mutex_;
};

}  // namespace harlowmere::core
