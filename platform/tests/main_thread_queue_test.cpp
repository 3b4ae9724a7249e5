/*
 * Tests MainThreadQueue, which lets other threads hand work to the main thread. A wake callback
 * fires once for each batch, and run_posted() runs a batch in post order. read_on_main blocks its
 * caller until the main loop has run the task. request_exit keeps the first code, which end()
 * returns. After end(), posts are dropped and on_main answers with a sentence.
 */
#include "shell/main_thread_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace harlowmere::platform {
namespace {

// The path an event loop of its own takes (the GTK shell's): one wake per
// batch, the batch run in post order by run_posted().
TEST(MainThreadQueue, AWakeComesOncePerBatchAndRunPostedRunsTheBatchInOrder) {
  int wakes = 0;
  MainThreadQueue queue([&wakes] { ++wakes; });
  queue.start();
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) queue.post([&ran, i] { ran.push_back(i); });
  // Three posts make one wake, since only the post that starts a batch wakes the loop.
  EXPECT_EQ(wakes, 1);
  queue.run_posted();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  queue.post([&ran] { ran.push_back(3); });
  EXPECT_EQ(wakes, 2);
  queue.run_posted();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

TEST(MainThreadQueue, OnMainFromAnotherThreadRunsOnTheMainThreadAndWaits) {
  MainThreadQueue queue;
  queue.start();
  const auto main_thread = std::this_thread::get_id();
  std::optional<bool> on_main;
  std::thread caller([&] {
    on_main = queue.read_on_main<bool>([&] { return std::this_thread::get_id() == main_thread; });
    (void)queue.request_exit(0);
  });
  // The test thread runs the loop, so read_on_main's task must run here and report true.
  queue.run_until_exit();
  caller.join();
  EXPECT_EQ(on_main, std::optional<bool>(true));
  EXPECT_EQ(queue.end(), 0);
}

TEST(MainThreadQueue, TheFirstExitCodeWinsAndAnEndedQueueRefusesWork) {
  MainThreadQueue queue;
  queue.start();
  EXPECT_FALSE(queue.exit_requested());
  EXPECT_TRUE(queue.request_exit(3));
  EXPECT_FALSE(queue.request_exit(4));
  EXPECT_TRUE(queue.exit_requested());
  bool ran = false;
  queue.post([&ran] { ran = true; });
  queue.run_until_exit();
  EXPECT_FALSE(ran) << "an exit asked for stops the loop before queued tasks";
  EXPECT_EQ(queue.end(), 3);
  EXPECT_FALSE(ran) << "ending drops what is still queued";
  // After end(), no thread counts as the main thread any more.
  EXPECT_FALSE(queue.on_main_thread());
  queue.post([&ran] { ran = true; });
  queue.run_posted();
  EXPECT_FALSE(ran);
  auto stopped = queue.on_main([] { return base::Status::success(); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "The window shell has stopped.");
}

}  // namespace
}  // namespace harlowmere::platform
