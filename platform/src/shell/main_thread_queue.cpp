/*
 * Implements a task queue that any thread fills and one chosen main thread drains, either in
 * batches after a wake or in a blocking loop until an exit code is set. One mutex guards the
 * tasks, the started and ended flags, the exit code and the pending-wake flag, while changed_
 * wakes the blocking loop. on_main wraps a call in a packaged task so that a thread off the main
 * thread can wait for its status, and end() destroys leftover tasks so those waits break instead
 * of hanging.
 */
#include "shell/main_thread_queue.h"

#include <future>
#include <memory>
#include <utility>

namespace harlowmere::platform {

namespace {

base::Status shell_stopped() { return base::Status::failure("The window shell has stopped."); }

}  // namespace

MainThreadQueue::MainThreadQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void MainThreadQueue::start() {
  std::lock_guard lock(mutex_);
  main_thread_ = std::this_thread::get_id();
  running_ = true;
}

void MainThreadQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  tasks_.push_back(std::move(task));
  changed_.notify_all();
  // wake_pending_ folds a burst of posts into a single wake until run_posted() clears it: three
  // posts before one run_posted() make one wake_ call.
  if (wake_ && !wake_pending_) {
    wake_pending_ = true;
    wake_();
  }
}

base::Status MainThreadQueue::on_main(std::function<base::Status()> fn) {
  bool direct;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return shell_stopped();
    direct = !running_ || std::this_thread::get_id() == main_thread_;
  }
  if (direct) return fn();
  auto task = std::make_shared<std::packaged_task<base::Status()>>(std::move(fn));
  auto result = task->get_future();
  // The posted task is its only owner: when a post after the end drops it,
  // the promise breaks and the wait below ends.
  post([task = std::move(task)] { (*task)(); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return shell_stopped();
  }
}

bool MainThreadQueue::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // The notify comes before the early return, so a waiting run_until_exit() wakes to see the exit
  // code even when a second request loses.
  changed_.notify_all();
  if (exit_code_) return false;
  exit_code_ = code;
  return !ended_;
}

bool MainThreadQueue::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_code_.has_value();
}

bool MainThreadQueue::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return running_ && std::this_thread::get_id() == main_thread_;
}

bool MainThreadQueue::not_started() const {
  std::lock_guard lock(mutex_);
  return !running_ && !ended_;
}

void MainThreadQueue::run_posted() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    // The batch is swapped out under the lock and run unlocked, so a task that posts adds to the
    // next batch, and clearing wake_pending_ here lets that post wake the loop again.
    tasks.swap(tasks_);
    wake_pending_ = false;
  }
  for (auto& task : tasks) task();
}

void MainThreadQueue::run_until_exit() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return exit_code_.has_value() || !tasks_.empty(); });
      if (exit_code_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

int MainThreadQueue::end() {
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    running_ = false;
    dropped.swap(tasks_);
    code = exit_code_.value_or(0);
  }
  // Destroying the dropped tasks wakes every thread that waits on one.
  dropped.clear();
  return code;
}

}  // namespace harlowmere::platform
