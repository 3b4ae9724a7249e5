#pragma once

#include <chrono>
#include <memory>

namespace harlowmere::core {

using MonoTime = std::chrono::steady_clock::time_point;

// The relay's monotonic clock, behind an interface so rooms, the sweep and the
// token bucket can be tested without sleeping. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;

  // The real steady clock; lives for the whole process.
  static std::shared_ptr<const Clock> steady();
};

}  // namespace harlowmere::core
