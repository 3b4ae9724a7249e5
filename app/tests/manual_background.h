#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <set>

#include "startup/background.h"

namespace harlowmere::app::testing {

// A background whose pauses run on a fake clock that the test moves. Every
// wait records its deadline, so a test can tell when a thread has reached
// its next pause (and so has done everything before it).
class ManualBackground final : public Background {
 public:
  using ms = std::chrono::milliseconds;
  ~ManualBackground() override { stop(); }

  bool wait_for(ms pause) override {
    std::unique_lock lock(mutex_);
    const ms deadline = now_ + pause;
    auto mark = waiting_.insert(deadline);
    changed_.notify_all();
    wake_.wait(lock, [&] { return stopped_ || now_ >= deadline; });
    waiting_.erase(mark);
    changed_.notify_all();
    return !stopped_;
  }

  bool wait_until(ms bound, const std::function<bool()>& ready) override {
    std::unique_lock lock(mutex_);
    const ms deadline = now_ + bound;
    auto mark = waiting_.insert(deadline);
    changed_.notify_all();
    wake_.wait(lock, [&] { return stopped_ || now_ >= deadline || ready(); });
    waiting_.erase(mark);
    changed_.notify_all();
    return !stopped_;
  }

  // Moves the fake clock to `to` (since the start) and wakes whoever is due.
  void advance_to(ms to) {
    {
      std::lock_guard lock(mutex_);
      now_ = to;
    }
    wake_.notify_all();
  }

  // Waits (up to 30 real seconds, for a loaded machine) until no thread pauses until `deadline`.
  bool await_no_pause_until(ms deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return !waiting_.contains(deadline); });
  }

  // Waits (up to 30 real seconds, for a loaded machine) until a thread pauses until `deadline`.
  bool await_pause_until(ms deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return waiting_.contains(deadline); });
  }

 private:
  std::condition_variable changed_;
  ms now_{0};
  std::multiset<ms> waiting_;
};

}  // namespace harlowmere::app::testing
