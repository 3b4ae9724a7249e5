/*
 * Tests the Runtime's shards and the flush_senders fan-out. The first test checks that each
 * shard's work runs on a single thread that is recognized as that shard's. ShardSender logs, under
 * a shared mutex, the order in which senders started, whether flush_here ran away from the
 * sender's own shard, and how many records came from senders without a shard. Each record counts
 * down a latch, so a test can wait until all its senders have started.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/runtime.h"
#include "net/sender.h"

namespace harlowmere::core {
namespace {

namespace asio = boost::asio;

// Records where and in which order its writer was started.
class ShardSender final : public Sender {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<int> order;  // sender numbers, as started
    int off_shard = 0;       // started away from its own shard's thread
    int posted_flushes = 0;  // started through `flush`
  };

  ShardSender(int number, asio::io_context* shard, Log& log, std::latch& done)
      : number_(number), shard_(shard), log_(log), done_(done) {}

  void send(OutgoingMessage) override {}
  asio::io_context* shard() const override { return shard_; }
  void flush() override { record(false); }
  // Compares the calling thread's current shard with this sender's, so a flush_here run on another
  // shard's thread is counted.
  void flush_here() override { record(current_shard() != shard_); }

 private:
  void record(bool off_shard) {
    {
      std::lock_guard lock(log_.mutex);
      log_.order.push_back(number_);
      if (off_shard) ++log_.off_shard;
      // Counts records by senders that have no shard, whether flush or flush_here produced them.
      if (!shard_) ++log_.posted_flushes;
    }
    // Each sender counts down once, so the latch opens only after every sender has started.
    done_.count_down();
  }

  int number_;
  asio::io_context* shard_;
  Log& log_;
  std::latch& done_;
};

TEST(WebSocketFanOutTest, RuntimeSpreadsWorkOverShardsOfOneThreadEach) {
  Runtime runtime{3, 1};
  ASSERT_EQ(runtime.shard_count(), 3u);
  EXPECT_FALSE(runtime.on_runtime_thread());
  std::set<asio::io_context*> handed_out;
  // Three calls to io() must hand out three different shards.
  for (int i = 0; i < 3; ++i) handed_out.insert(&runtime.io());
  EXPECT_EQ(handed_out.size(), 3u);

  for (std::size_t i = 0; i < runtime.shard_count(); ++i) {
    asio::io_context& shard = runtime.shard(i);
    EXPECT_TRUE(Runtime::is_shard(shard));
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::latch done(20);
    for (int task = 0; task < 20; ++task) {
      // Twenty tasks posted to one shard must all run on a single thread, which both Runtime and
      // current_shard() recognize as that shard's.
      asio::post(shard, [&] {
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
          EXPECT_TRUE(runtime.on_runtime_thread());
          EXPECT_EQ(current_shard(), &shard);
        }
        done.count_down();
      });
    }
    done.wait();
    EXPECT_EQ(threads.size(), 1u) << "shard " << i;
  }
  asio::io_context other;
  EXPECT_FALSE(Runtime::is_shard(other));
}

TEST(WebSocketFanOutTest, StartsEachShardsWritersOnItsThreadInOrder) {
  Runtime runtime{3, 1};
  ShardSender::Log log;
  constexpr int kSenders = 10;
  std::latch done(kSenders);
  std::vector<std::shared_ptr<Sender>> senders;
  // Sender 9 has no shard: it is flushed on its own.
  for (int n = 0; n < kSenders; ++n) {
    // Senders 0 to 8 are assigned by n % 3, so shard 0 holds 0, 3 and 6.
    asio::io_context* shard = n < 9 ? &runtime.shard(static_cast<std::size_t>(n % 3)) : nullptr;
    senders.push_back(std::make_shared<ShardSender>(n, shard, log, done));
  }
  flush_senders(senders);
  // flush_senders takes the vector's contents; the test requires the vector to be empty
  // afterwards.
  EXPECT_TRUE(senders.empty());
  done.wait();

  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.off_shard, 0);
  // Only sender 9 has no shard, so exactly one record comes from a shardless sender.
  EXPECT_EQ(log.posted_flushes, 1);
  ASSERT_EQ(log.order.size(), static_cast<std::size_t>(kSenders));
  // Within one shard, writers start in the order the fan-out queued them.
  for (int shard = 0; shard < 3; ++shard) {
    std::vector<int> seen;
    for (int n : log.order) {
      if (n < 9 && n % 3 == shard) seen.push_back(n);
    }
    EXPECT_EQ(seen, (std::vector<int>{shard, shard + 3, shard + 6}));
  }
}

TEST(WebSocketFanOutTest, CallersOwnShardStartsBeforeTheCallReturns) {
  Runtime runtime{2, 1};
  ShardSender::Log log;
  std::latch done(4);
  asio::io_context& mine = runtime.shard(0);
  asio::io_context& theirs = runtime.shard(1);
  // Shard 1 is held busy until the call returned, so its writers cannot
  // have started by then; the caller's own writers must have.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks shard 1's thread until release is set, which happens only after the posted call has
  // returned.
  asio::post(theirs, [released] { released.wait(); });
  std::promise<std::vector<int>> started_by_return;
  // Runs the fan-out on shard 0's own thread and snapshots the log as soon as flush_senders
  // returns.
  asio::post(mine, [&] {
    std::vector<std::shared_ptr<Sender>> senders{
        std::make_shared<ShardSender>(0, &mine, log, done),
        std::make_shared<ShardSender>(1, &theirs, log, done),
        std::make_shared<ShardSender>(2, &mine, log, done),
        std::make_shared<ShardSender>(3, &theirs, log, done)};
    flush_senders(senders);
    std::lock_guard lock(log.mutex);
    started_by_return.set_value(log.order);
  });
  // Senders 0 and 2 belong to the calling shard and must have started during the call; 1 and 3
  // cannot have, because their shard is still blocked.
  EXPECT_EQ(started_by_return.get_future().get(), (std::vector<int>{0, 2}));
  release.set_value();
  done.wait();
  std::lock_guard lock(log.mutex);
  // Once shard 1 is released, its writers start in their queued order, after the caller's.
  EXPECT_EQ(log.order, (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(log.off_shard, 0);
}

}  // namespace
}  // namespace harlowmere::core
