#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace harlowmere::app {

// The shell's own background threads (the status refresher, the toast
// closer) and the pauses they take. They outlive the event loop; stop() ends
// their pauses and joins them, so the window shell can be destroyed after it
// without a thread still calling into it.
class Background {
 public:
  Background() = default;
  virtual ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs `task` on a thread of its own until it returns; nothing once
  // stopped. A subclass that overrides wait_for calls stop() in its own
  // destructor.
  void start(std::function<void()> task);

  // Waits `pause`; false once stop() was called (at once if it already was),
  // and the caller then ends.
  virtual bool wait_for(std::chrono::milliseconds pause);

  // Waits until `ready` answers true or `bound` has passed; false once stop()
  // was called. `ready` is asked at the start and after every wake().
  virtual bool wait_until(std::chrono::milliseconds bound, const std::function<bool()>& ready);

  // Has the waits of wait_until ask their `ready` again. Call it after
  // changing what `ready` reads.
  void wake();

  // Ends every pause, then joins every thread. Idempotent.
  void stop();
  bool stopped() const;

 protected:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;

 private:
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace harlowmere::app
