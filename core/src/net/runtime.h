#pragma once

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace harlowmere::core {

// The application's asynchronous runtime: one multi-threaded io_context for
// sockets, timers and tasks, and a pool for work that blocks (capture starts,
// pictures, outbound HTTP). Destroying it stops both and joins their threads.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace harlowmere::core
