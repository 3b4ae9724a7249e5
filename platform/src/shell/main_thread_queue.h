#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"

namespace harlowmere::platform {

// The main thread's task queue behind both window shells: any thread posts,
// the main thread runs the tasks in the order they were posted. A shell with
// an event loop of its own is woken through `wake` and runs run_posted() from
// it; a shell without one runs run_until_exit(). Thread-safe.
class MainThreadQueue {
 public:
  // `wake` is called when a task arrives and no wake is pending since the
  // last run_posted(); it is called with the queue's lock held, from the
  // posting thread, so it must not call back into the queue. Null: none.
  explicit MainThreadQueue(std::function<void()> wake = nullptr);
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  // Makes the calling thread the main thread. Tasks posted before are kept.
  void start();

  // Queues `task` for the main thread; after end() it is dropped unrun.
  void post(std::function<void()> task);

  // Runs `fn` on the main thread and gives its result: at once when called
  // on the main thread, or before start() (the building thread is then the
  // only one using the shell); otherwise posts it and waits. Fails with
  // "The window shell has stopped." once the queue has ended, also when it
  // ends while `fn` waits.
  base::Status on_main(std::function<base::Status()> fn);

  // on_main() for a value; nothing when the queue has ended.
  template <typename T>
  std::optional<T> read_on_main(std::function<T()> fn) {
    std::optional<T> out;
    auto done = on_main([&] {
      out = fn();
      return base::Status::success();
    });
    if (!done) return std::nullopt;
    return out;
  }

  // Asks the main thread to stop with `code`; the first code asked wins.
  // True for the first request made before end(): the caller then stops its
  // event loop.
  bool request_exit(int code);
  bool exit_requested() const;

  // Whether the caller is the main thread of a started, not yet ended queue.
  bool on_main_thread() const;
  // Whether the queue has neither started nor ended: only the building
  // thread uses the shell then.
  bool not_started() const;

  // Main thread: runs the tasks posted so far.
  void run_posted();

  // Main thread: runs tasks one at a time, waiting for more, until an exit
  // is requested; tasks still queued then stay for end().
  void run_until_exit();

  // Main thread: ends the queue. Later posts are dropped, tasks still queued
  // are destroyed unrun (which ends the wait of an on_main() on one of them).
  // Gives the exit code asked for, 0 when none was.
  int end();

 private:
  const std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool wake_pending_ = false;
  bool running_ = false;
  bool ended_ = false;
  std::optional<int> exit_code_;
  std::thread::id main_thread_;
};

}  // namespace harlowmere::platform
