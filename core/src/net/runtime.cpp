#include "net/runtime.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

#include "base/processors.h"

namespace harlowmere::core {

namespace {

thread_local boost::asio::io_context* running_shard = nullptr;

// Present on every runtime shard, and only there.
class ShardMark final : public boost::asio::execution_context::service {
 public:
  using key_type = ShardMark;
  static boost::asio::execution_context::id id;
  explicit ShardMark(boost::asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

boost::asio::execution_context::id ShardMark::id;

}  // namespace

boost::asio::io_context* current_shard() { return running_shard; }

Runtime::Runtime(unsigned threads, unsigned blocking_threads) : blocking_(blocking_threads) {
  if (threads == 0) threads = std::max(2u, base::usable_processors());
  for (unsigned i = 0; i < threads; ++i) {
    shards_.push_back(std::make_unique<Shard>());
    boost::asio::use_service<ShardMark>(shards_.back()->io);
    // A context makes its reactor (an epoll, a wake-up and a timer
    // descriptor) with its first socket or timer, and throws when it cannot.
    // Left to the first accepted connection, that could be a moment when the
    // process has no descriptor left, and the throw would end the accept loop
    // for good: make it while there are descriptors.
    boost::asio::ip::tcp::socket reactor_maker(shards_.back()->io);
  }
  for (auto& shard : shards_) {
    threads_.emplace_back([io = &shard->io] {
      running_shard = io;
      io->run();
    });
  }
}

Runtime::~Runtime() {
  for (auto& shard : shards_) shard->work.reset();
  for (auto& shard : shards_) shard->io.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
  for (auto& shard : shards_) shard->io.shutdown();
}

boost::asio::io_context& Runtime::io() {
  return shards_[next_.fetch_add(1, std::memory_order_relaxed) % shards_.size()]->io;
}

bool Runtime::is_shard(boost::asio::io_context& io) {
  return boost::asio::has_service<ShardMark>(io);
}

bool Runtime::on_runtime_thread() const {
  auto* shard = running_shard;
  return shard && std::any_of(shards_.begin(), shards_.end(),
                              [shard](const auto& s) { return &s->io == shard; });
}

}  // namespace harlowmere::core
