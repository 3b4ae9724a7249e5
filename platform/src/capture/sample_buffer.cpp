/*
 * Averages every channel of every buffer in a sample buffer's list into one mono chunk. Each
 * buffer turns into one Channel per interleaved channel, each reading the same bytes with its own
 * stride and offset. Buffers and channels are thus flattened into one list. The output is as long
 * as the shortest channel, and each sample is the plain mean of all channels at that index,
 * written little-endian.
 */
#include "capture/sample_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace harlowmere::platform {

namespace {

// Every channel is a strided view into one buffer's float samples.
struct Channel {
  const unsigned char* bytes = nullptr;
  std::size_t stride = 1;  // in samples
  std::size_t offset = 0;  // in samples
  std::size_t length = 0;  // in samples
};

float sample_at(const Channel& channel, std::size_t i) {
  float value;
  // Offsets and strides count floats, hence the factor of 4; memcpy reads unaligned data without
  // trouble.
  std::memcpy(&value, channel.bytes + (channel.offset + i * channel.stride) * 4, 4);
  return value;
}

void put_le(float value, char* out) {
  uint32_t bits = std::bit_cast<uint32_t>(value);
  for (int b = 0; b < 4; ++b) out[b] = static_cast<char>((bits >> (8 * b)) & 0xff);
}

}  // namespace

std::optional<std::string> mix_to_mono(const SampleBuffer& buffer) {
  if (!buffer.list) return std::nullopt;
  const AudioBufferList& list = *buffer.list;
  if (list.count != list.buffers.size()) return std::nullopt;

  std::vector<Channel> channels;
  for (const AudioBufferRef& ref : list.buffers) {
    // A trailing partial float is dropped: a size of 15 bytes yields 3 floats.
    std::size_t floats = ref.data == nullptr ? 0 : ref.size / 4;
    const auto* bytes = static_cast<const unsigned char*>(ref.data);
    if (ref.channels <= 1) {
      channels.push_back({bytes, 1, 0, floats});
      continue;
    }
    std::size_t n = ref.channels;
    for (std::size_t k = 0; k < n; ++k) {
      // Channel k takes the samples at k, k+n, k+2n and so on: 7 floats over 2 channels give 4
      // samples to channel 0 and 3 to channel 1.
      std::size_t length = floats > k ? (floats - k + n - 1) / n : 0;
      channels.push_back({bytes, n, k, length});
    }
  }
  if (channels.empty()) return std::nullopt;
  std::size_t length = channels.front().length;
  for (const Channel& c : channels) length = std::min(length, c.length);
  if (length == 0) return std::nullopt;

  std::string chunk(length * 4, '\0');
  const float count = static_cast<float>(channels.size());
  for (std::size_t i = 0; i < length; ++i) {
    float sum = -0.0f;
    for (const Channel& c : channels) sum += sample_at(c, i);
    put_le(sum / count, chunk.data() + i * 4);
  }
  return chunk;
}

}  // namespace harlowmere::platform
