#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace harlowmere::core {

// The application's asynchronous runtime: shards for sockets, timers and
// tasks, and a pool for work that blocks (capture starts, pictures, outbound
// HTTP). Destroying it stops both and joins their threads.
//
// A shard is an io_context run by exactly one thread, so everything on one
// shard runs in order and never at the same time: a socket whose executor is
// its shard's own needs no strand, and a task posted to the shard may touch
// every such socket of that shard. Connections are spread over the shards in
// turn; with one context per thread, no lock is shared by all threads.
class Runtime {
 public:
  // `threads` 0: one shard per processor this process may run on, at least two.
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The next shard in turn, so connections and tasks spread over the threads.
  boost::asio::io_context& io();
  std::size_t shard_count() const { return shards_.size(); }
  boost::asio::io_context& shard(std::size_t index) { return shards_[index]->io; }
  boost::asio::thread_pool& blocking() { return blocking_; }

  // True on any of this runtime's shard threads.
  bool on_runtime_thread() const;
  // True when `io` is a shard of some runtime, and so run by one thread.
  static bool is_shard(boost::asio::io_context& io);

 private:
  // A handler left on one shard may own a socket of another, so every
  // shard drops its handlers before any shard is destroyed.
  struct Context : boost::asio::io_context {
    Context() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };
  struct Shard {
    Shard() : work(io.get_executor()) {}
    Context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  };

  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> next_{0};
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// The shard that the calling thread runs, or none off the runtime's threads.
boost::asio::io_context* current_shard();

}  // namespace harlowmere::core
