#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "capture/shell_capture.h"
#include "capture/synthetic_capture_backend.h"
#include "capture_test_support.h"

namespace harlowmere::app {
namespace {

using namespace std::chrono_literals;

// Starts race on a slow backend: whichever start stored its capture last must
// hold the highest number, or a page closing with that number would end
// another page's capture.
TEST(ShellCaptureConcurrency, TheRunningCaptureCarriesTheHighestNumber) {
  platform::SyntheticScript script;
  script.start_delay = 1ms;
  script.buffer_interval = 5ms;
  auto backend = std::make_shared<platform::SyntheticCaptureBackend>(script);
  ShellCapture capture(backend);

  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  uint64_t handed_out = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::shared_ptr<testing::SinkProbe>> sinks(kThreads);
    std::vector<uint64_t> numbers(kThreads, 0);
    std::latch go(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      sinks[t] = testing::new_probe();
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        auto result = capture.start_capture(std::nullopt, sinks[t]->sink());
        if (result) numbers[t] = result.value();
        // A stop with a number that is not the latest must change nothing.
        capture.stop_capture(handed_out);
      });
    }
    threads.clear();

    uint64_t highest = *std::max_element(numbers.begin(), numbers.end());
    EXPECT_EQ(highest, handed_out + kThreads) << "round " << round;
    int alive = 0;
    for (int t = 0; t < kThreads; ++t) {
      if (sinks[t]->dropped()) continue;
      ++alive;
      EXPECT_EQ(numbers[t], highest) << "round " << round << ": a capture numbered " << numbers[t]
                                     << " runs while " << highest << " was handed out last";
    }
    EXPECT_EQ(alive, 1) << "round " << round;
    EXPECT_EQ(capture.state().running_session(), highest);
    handed_out = highest;
  }
  capture.stop_capture(handed_out);
  EXPECT_FALSE(capture.state().running_session().has_value());
  EXPECT_EQ(backend->running_streams(), 0);
}

}  // namespace
}  // namespace harlowmere::app
