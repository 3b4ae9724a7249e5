#pragma once

#include <mutex>
#include <utility>

namespace harlowmere::base {

// A value behind its own lock. Readers get a copy; writers replace the value.
// Nothing here waits while holding the lock.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs `fn` with the value while the lock is held; `fn` must not block.
  template <typename Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace harlowmere::base
