#pragma once

#include <chrono>
#include <memory>

namespace harlowmere::base {

using MonoTime = std::chrono::steady_clock::time_point;

// A monotonic clock behind an interface, so whatever depends on time (rooms,
// sweeps, token buckets, deadlines) can be tested without sleeping.
// Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;

  // The real steady clock; lives for the whole process.
  static std::shared_ptr<const Clock> steady();
};

}  // namespace harlowmere::base
