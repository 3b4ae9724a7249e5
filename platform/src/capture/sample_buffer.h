#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace harlowmere::platform {

// One buffer of a sample buffer's list: `channels` interleaved 32-bit float
// channels (0 or 1: a single channel) in `size` bytes at `data`, which may be
// null or unaligned.
struct AudioBufferRef {
  uint32_t channels = 0;
  const void* data = nullptr;
  std::size_t size = 0;
};

// The buffers' list as the binding reports it: the count it claims and the
// buffers it actually carries.
struct AudioBufferList {
  uint32_t count = 0;
  std::span<const AudioBufferRef> buffers;
};

// What a capture stream hands to its output handler, valid only during the
// call. `list` is empty when the buffer's list cannot be read.
struct SampleBuffer {
  bool audio = true;
  std::optional<AudioBufferList> list;
};

// The buffer's channels averaged into one: 32-bit little-endian float samples,
// as many as the shortest channel has. No chunk when the list cannot be read,
// its count does not match, or no channel has a sample. One allocation.
std::optional<std::string> mix_to_mono(const SampleBuffer& buffer);

}  // namespace harlowmere::platform
