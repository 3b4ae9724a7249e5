#pragma once

#include <chrono>
#include <thread>

namespace harlowmere::testing {

// Polls `condition` every 10 ms until it holds or `limit` has passed; returns
// its last value. For waits on another process or a socket, where there is no
// event to wait on; within one process prefer a condition variable. The
// limit is only how long a broken test hangs: a busy two-core machine can
// take seconds over what is quick alone.
template <typename Fn>
bool wait_until(Fn condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace harlowmere::testing
