/*
 * Tests mix_to_mono, which turns a SampleBuffer's list of audio buffers into one little-endian
 * float per frame, the mean of that frame's channels, or nullopt when the list is absent, empty,
 * miscounted or holds an unusable buffer. Each MixCase describes its buffers as floats plus stray
 * bytes. The test writes those into byte strings, points AudioBufferRefs at them and compares the
 * chunk bit for bit. A separate test pins down the exact bytes of negative zero.
 */
#include "capture/sample_buffer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace harlowmere::platform {
namespace {

// channels is how many channels are interleaved in this one buffer; null_data keeps the bytes but
// hands mix_to_mono a null pointer to them.
struct BufferSpec {
  uint32_t channels = 1;
  std::vector<float> samples;
  std::size_t stray_bytes = 0;  // bytes after the samples that make no whole float
  bool null_data = false;
};

struct MixCase {
  std::string name;
  std::vector<BufferSpec> buffers;
  bool readable = true;
  int extra_count = 0;  // added to the count the list claims
  // nullopt means mix_to_mono must give no chunk at all.
  std::optional<std::vector<float>> expected;
};

// Lets gtest show the case's name instead of its raw bytes.
void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

std::vector<float> frames(std::initializer_list<float> values) { return values; }

// Steps of 1/1024 from start: ramp(3, 0.1f) gives 0.1f, 0.1f + 1/1024 and 0.1f + 2/1024.
std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = start + static_cast<float>(i) / 1024.0f;
  return out;
}

std::vector<float> planar_mean(const std::vector<float>& a, const std::vector<float>& b,
                               std::size_t n) {
  std::vector<float> out(n);
  // The sum starts at -0.0f, as the expected means do, so a frame holding only negative zeros
  // keeps its sign.
  for (std::size_t i = 0; i < n; ++i) out[i] = (-0.0f + a[i] + b[i]) / 2.0f;
  return out;
}

const std::vector<float> kLeft = ramp(480, 0.1f);
// Ten frames shorter than kLeft, so the two planar buffers mix to 470 frames.
const std::vector<float> kRight = ramp(470, -0.3f);

const MixCase kMixCases[] = {
    {"StereoInterleavedAveragesEachFrame",
     {{2, frames({0.5f, 0.25f, -1.0f, 1.0f, 0.125f, 0.375f, 0.0f, -0.5f})}},
     true,
     0,
     frames({0.375f, 0.0f, 0.25f, -0.25f})},
    {"ThreeInterleavedChannels",
     {{3, frames({0.3f, 0.6f, 0.9f, -0.3f, -0.6f, 0.0f})}},
     true,
     0,
     frames({(-0.0f + 0.3f + 0.6f + 0.9f) / 3.0f, (-0.0f - 0.3f - 0.6f + 0.0f) / 3.0f})},
    {"TwoPlanarBuffersStopAtTheShorter",
     {{1, kLeft}, {1, kRight}},
     true,
     0,
     planar_mean(kLeft, kRight, 470)},
    {"OneChannelOfNegativeZeroStaysNegativeZero", {{1, frames({-0.0f})}}, true, 0, frames({-0.0f})},
    {"ZeroChannelsCountAsOne", {{0, frames({0.5f, -0.5f})}}, true, 0, frames({0.5f, -0.5f})},
    {"StrayBytesAreNotASample", {{1, frames({0.25f, 0.75f}), 3}}, true, 0, frames({0.25f, 0.75f})},
    {"StrayBytesAloneGiveNoChunk", {{1, {}, 3}}, true, 0, std::nullopt},
    {"NoBufferGivesNoChunk", {}, true, 0, std::nullopt},
    {"ABufferWithoutDataGivesNoChunk", {{1, frames({0.5f}), 0, true}}, true, 0, std::nullopt},
    {"AnEmptyChannelBesideAFullOneGivesNoChunk",
     {{1, frames({0.5f})}, {1, {}}},
     true,
     0,
     std::nullopt},
    {"ACountThatDoesNotMatchGivesNoChunk", {{1, frames({0.5f})}}, true, 1, std::nullopt},
    {"AnUnreadableListGivesNoChunk", {{1, frames({0.5f})}}, false, 0, std::nullopt},
};

class MixToMono : public ::testing::TestWithParam<MixCase> {};

TEST_P(MixToMono, GivesTheMeanOfTheChannels) {
  const MixCase& c = GetParam();
  std::vector<std::string> storage;
  std::vector<AudioBufferRef> refs;
  for (const BufferSpec& spec : c.buffers) {
    // Filled with 0x55 so that stray bytes are not zeros; the samples are copied over the front.
    std::string bytes(spec.samples.size() * 4 + spec.stray_bytes, '\x55');
    if (!spec.samples.empty())
      std::memcpy(bytes.data(), spec.samples.data(), spec.samples.size() * 4);
    storage.push_back(std::move(bytes));
  }
  for (std::size_t i = 0; i < c.buffers.size(); ++i) {
    // Pointers are taken only after storage stops growing: pushing into it could move the strings
    // and leave earlier data pointers dangling.
    refs.push_back({c.buffers[i].channels, c.buffers[i].null_data ? nullptr : storage[i].data(),
                    storage[i].size()});
  }
  SampleBuffer buffer;
  // An unreadable list is one never set on the buffer.
  if (c.readable) {
    // With extra_count 1 and one ref, the list claims 2 buffers while holding 1.
    buffer.list = AudioBufferList{static_cast<uint32_t>(refs.size() + c.extra_count), refs};
  }

  auto chunk = mix_to_mono(buffer);
  if (!c.expected) {
    EXPECT_FALSE(chunk.has_value());
    return;
  }
  ASSERT_TRUE(chunk.has_value());
  // Four bytes per expected frame.
  ASSERT_EQ(chunk->size(), c.expected->size() * 4);
  for (std::size_t i = 0; i < c.expected->size(); ++i) {
    // Little-endian bytes, compared bit for bit (the sign of zero counts).
    uint32_t want = std::bit_cast<uint32_t>((*c.expected)[i]);
    for (int b = 0; b < 4; ++b) {
      ASSERT_EQ(static_cast<unsigned char>((*chunk)[i * 4 + b]), (want >> (8 * b)) & 0xff)
          << "sample " << i << " byte " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MixToMono, ::testing::ValuesIn(kMixCases),
                         [](const auto& info) { return info.param.name; });

TEST(MixToMono, NegativeZeroIsWrittenAsItsFourBytes) {
  float zero = -0.0f;
  AudioBufferRef ref{1, &zero, 4};
  SampleBuffer buffer;
  buffer.list = AudioBufferList{1, std::span<const AudioBufferRef>(&ref, 1)};
  // Little-endian negative zero: three zero bytes, then 0x80 holding the sign bit.
  EXPECT_EQ(mix_to_mono(buffer), std::string("\x00\x00\x00\x80", 4));
}

}  // namespace
}  // namespace harlowmere::platform
