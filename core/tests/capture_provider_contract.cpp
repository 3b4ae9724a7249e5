/*
 * Defines the parameterized contract tests that every CaptureProvider instantiation runs, each on
 * a fresh provider built by the case's make function. Captures are numbered from 1 in start order.
 * A new start ends the previous capture, and a stop takes effect only for the latest number. Each
 * test hands a probe's sink to start_capture and watches it: arriving chunks show that a capture
 * runs, and the probe seeing its sink dropped shows that the capture ended. The suite also checks
 * the chunk byte format, the error sentence of a failed start and the shape of list_apps entries.
 */
#include "capture_provider_contract.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "sink_probe.h"

namespace harlowmere::core::testing {

namespace {

using namespace std::chrono_literals;

// Unwraps a start result for comparison with an expected number. A failure is reported as a
// non-fatal test failure carrying the provider's message and yields 0, which matches none of the
// numbers these tests expect, so the comparison fails too.
uint64_t started(const base::Result<uint64_t>& result) {
  if (!result) {
    ADD_FAILURE() << "start_capture failed: " << result.error();
    return 0;
  }
  return result.value();
}

}  // namespace

std::string contract_case_name(const ::testing::TestParamInfo<CaptureProviderContractCase>& info) {
  return info.param.name;
}

TEST_P(CaptureProviderContract, StopZeroOnAFreshProviderDoesNothing) {
  auto provider = GetParam().make();
  // Session 0 is stopped before any start; this must not disturb the counter, so the first start
  // still gets 1.
  provider->stop_capture(0);
  auto probe = new_probe();
  EXPECT_EQ(started(provider->start_capture(std::nullopt, probe->sink())), 1u);
  EXPECT_TRUE(probe->wait_for_chunks(1));
  provider->stop_capture(1);
  EXPECT_TRUE(probe->wait_until_dropped());
}

TEST_P(CaptureProviderContract, EachStartEndsThePreviousAndCountsUp) {
  auto provider = GetParam().make();
  auto first = new_probe();
  EXPECT_EQ(started(provider->start_capture(std::nullopt, first->sink())), 1u);
  ASSERT_TRUE(first->wait_for_chunks(1));

  auto second = new_probe();
  EXPECT_EQ(started(provider->start_capture(std::nullopt, second->sink())), 2u);
  EXPECT_TRUE(first->wait_until_dropped()) << "the first capture still holds its sink";
  EXPECT_TRUE(second->wait_for_chunks(1));
  EXPECT_FALSE(second->dropped());
  provider->stop_capture(2);
}

TEST_P(CaptureProviderContract, AStopWithAnOlderNumberLeavesTheNewerCaptureRunning) {
  auto provider = GetParam().make();
  auto first = new_probe();
  auto second = new_probe();
  ASSERT_EQ(started(provider->start_capture(std::nullopt, first->sink())), 1u);
  ASSERT_EQ(started(provider->start_capture(std::nullopt, second->sink())), 2u);
  ASSERT_TRUE(second->wait_for_chunks(1));

  // Stopping the outdated number 1 must be ignored: the newer capture must deliver at least two
  // more chunks after the count taken below.
  provider->stop_capture(1);
  std::size_t before = second->count();
  EXPECT_TRUE(second->wait_for_chunks(before + 2)) << "the newer capture stopped delivering";
  EXPECT_FALSE(second->dropped());

  provider->stop_capture(2);
  EXPECT_TRUE(second->wait_until_dropped());
  // Once stopped, no chunk follows.
  std::size_t after = second->count();
  // Waits past the drop to catch any chunk the stopped capture still delivers late.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(second->count(), after);
}

TEST_P(CaptureProviderContract, AFailedStartDropsItsSinkAndLeavesNothingRunning) {
  auto provider = GetParam().make();
  auto running = new_probe();
  ASSERT_EQ(started(provider->start_capture(std::nullopt, running->sink())), 1u);
  ASSERT_TRUE(running->wait_for_chunks(1));

  auto failed = new_probe();
  // missing_bundle names no running application, so this start must fail; the test also requires
  // the earlier, running capture to end.
  auto result = provider->start_capture(GetParam().missing_bundle, failed->sink());
  ASSERT_FALSE(result.ok());
  const std::string& sentence = result.error();
  EXPECT_FALSE(sentence.empty());
  // Errors must be whole sentences ending in a period.
  EXPECT_EQ(sentence.back(), '.') << sentence;
  EXPECT_TRUE(failed->wait_until_dropped());
  EXPECT_TRUE(running->wait_until_dropped()) << "the earlier capture is still running";
  EXPECT_EQ(failed->count(), 0u);

  // A failed start takes no number.
  auto next = new_probe();
  // Numbering continues from the last successful start: the failed attempt in between did not
  // consume 2.
  EXPECT_EQ(started(provider->start_capture(std::nullopt, next->sink())), 2u);
  provider->stop_capture(2);
}

TEST_P(CaptureProviderContract, ChunksAreMonoLittleEndianFloatSamples) {
  auto provider = GetParam().make();
  auto probe = new_probe();
  ASSERT_EQ(started(provider->start_capture(std::nullopt, probe->sink())), 1u);
  ASSERT_TRUE(probe->wait_for_chunks(5));
  provider->stop_capture(1);
  for (const std::string& chunk : probe->chunks()) {
    ASSERT_FALSE(chunk.empty());
    ASSERT_EQ(chunk.size() % 4, 0u);
    for (std::size_t i = 0; i < chunk.size(); i += 4) {
      uint32_t bits = 0;
      // Rebuilds each 32-bit word with byte i as the least significant, shifting in the highest
      // byte first as b runs from 3 down to 0. Example: bytes 00 00 80 3f give 0x3f800000, the
      // bits of 1.0f.
      for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(chunk[i + b]);
      float sample = std::bit_cast<float>(bits);
      ASSERT_TRUE(std::isfinite(sample));
      // Samples must be finite and within [-1, 1].
      ASSERT_LE(std::fabs(sample), 1.0f);
    }
  }
}

TEST_P(CaptureProviderContract, ListsAppsAsPidNameBundleObjects) {
  auto provider = GetParam().make();
  auto result = provider->list_apps();
  ASSERT_TRUE(result.ok()) << result.error();
  const auto& apps = result.value();
  ASSERT_TRUE(apps.is_array());
  ASSERT_FALSE(GetParam().listed_bundle.empty()) << "the case names no application to list";
  bool listed = false;
  for (const auto& app : apps) {
    // is_object guards value(), which needs an object; the match is recorded before the shape
    // assertions can end the loop.
    if (app.is_object() && app.value("bundle", "") == GetParam().listed_bundle) listed = true;
    ASSERT_TRUE(app.is_object());
    // Exactly three keys, in the order pid, name, bundle. ordered_json keeps insertion order, so
    // the order is checked by walking from begin().
    ASSERT_EQ(app.size(), 3u);
    auto key = app.begin();
    EXPECT_EQ(key.key(), "pid");
    EXPECT_TRUE(key.value().is_number_integer());
    EXPECT_EQ((++key).key(), "name");
    EXPECT_TRUE(key.value().is_string());
    EXPECT_EQ((++key).key(), "bundle");
    EXPECT_TRUE(key.value().is_string());
  }
  EXPECT_TRUE(listed) << GetParam().listed_bundle << " is missing from " << apps.dump();
}

}  // namespace harlowmere::core::testing
