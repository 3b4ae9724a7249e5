#include "net/runtime.h"

#include <algorithm>

namespace harlowmere::core {

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : work_(io_.get_executor()), blocking_(blocking_threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace harlowmere::core
