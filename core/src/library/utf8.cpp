/*
 * Repairs UTF-8 text. utf8_lossy copies each well-formed sequence unchanged, writes one U+FFFD for
 * each ill-formed prefix that sequence_at reports, and continues after that prefix.
 */
#include "library/utf8.h"

#include <cstdint>

namespace harlowmere::core {
namespace {

// Length of the well-formed sequence at `i`, or the negated length of the
// maximal ill-formed prefix there (at least one byte).
int sequence_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need;
  // lo and hi bound only the second byte: E0 needs A0–BF to exclude overlong forms, F0 needs 90 or
  // more, and F4 stops at 8F to stay within U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80–C1 and F5–FF never start a sequence, so each is one bad byte.
    return -1;
  }
  std::size_t k = i + 1;
  for (int n = 0; n < need; ++n, ++k) {
    if (k >= s.size()) return -static_cast<int>(k - i);
    const std::uint8_t b = byte(k);
    const std::uint8_t low = n == 0 ? lo : 0x80;
    const std::uint8_t high = n == 0 ? hi : 0xBF;
    // E2 82 41 gives -2, so E2 82 becomes one U+FFFD and 41 is read next.
    if (b < low || b > high) return -static_cast<int>(k - i);
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace harlowmere::core
