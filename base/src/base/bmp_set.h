#pragma once

#include <array>
#include <cstdint>

namespace harlowmere::base {

// A property of Unicode characters, read from a table for the Basic
// Multilingual Plane that is filled once from ICU's own answers: the library
// is scanned character by character on every tool call, and an ICU call per
// character cost more than the scan. Other planes still ask ICU.
class BmpSet {
 public:
  // A code point as ICU's UChar32 holds it.
  using Test = bool (*)(std::int32_t);

  explicit BmpSet(Test test) : test_(test) {
    for (std::int32_t c = 0; c < 0x10000; ++c) {
      if (test(c)) bits_[static_cast<std::size_t>(c) >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }

  bool contains(std::int32_t c) const {
    if (c >= 0 && c < 0x10000) return (bits_[static_cast<std::size_t>(c) >> 6] >> (c & 63)) & 1;
    return test_(c);
  }

 private:
  Test test_;
  std::array<std::uint64_t, 0x10000 / 64> bits_{};
};

}  // namespace harlowmere::base
