/*
 * Backs Clock::steady() with a private implementation that reads std::chrono::steady_clock.
 */
#include "base/clock.h"

namespace harlowmere::base {
namespace {

class SteadyClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> Clock::steady() {
  // Built once, thread-safely, on the first call; every later caller shares the same instance.
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace harlowmere::base
