/*
 * Runs background tasks on their own threads and gives them pauses that stop() cuts short; mutex_
 * guards stopped_ and the condition variable, while threads_mutex_ guards only the thread list.
 */
#include "startup/background.h"

namespace harlowmere::app {

Background::~Background() { stop(); }

void Background::start(std::function<void()> task) {
  if (stopped()) return;
  std::lock_guard lock(threads_mutex_);
  threads_.emplace_back(std::move(task));
}

bool Background::wait_for(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, pause, [this] { return stopped_; });
  // Returns false whether stop came during the wait or before it; a plain timeout returns true.
  return !stopped_;
}

bool Background::wait_until(std::chrono::milliseconds bound, const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, bound, [&] { return stopped_ || ready(); });
  return !stopped_;
}

void Background::wake() {
  // Taken and let go, so a waiter between asking `ready` and sleeping cannot
  // miss the change.
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

void Background::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // The list is swapped out before joining, so threads_mutex_ is not held while the threads are
    // joined.
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

bool Background::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace harlowmere::app
