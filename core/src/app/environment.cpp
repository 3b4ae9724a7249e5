/*
 * Checks that text is well-formed UTF-8 and looks up environment variables, either live from the
 * process or from a fixed map. get passes every value through is_valid_utf8, so callers see a
 * variable holding malformed bytes as if it were unset.
 */
#include "app/environment.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace harlowmere::core {

// Rejects overlong forms, surrogates (U+D800 to U+DFFF), code points above U+10FFFF, stray
// continuation bytes and sequences cut off by the end of the text.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time: most text is ASCII, and meeting files of
    // many megabytes pass through here on every library read.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // Any byte with its high bit set ends the fast path; the byte-by-byte decoder then starts at
      // the first byte of that word.
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    int extra;
    char32_t cp;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Needs `extra` bytes after the lead byte: a lead 0xE2 with only one byte after it gives end -
    // p = 2, extra = 2, and the text is rejected.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Indexed by `extra`: 0xC0 0x80 decodes to 0 with extra = 1, below 0x80, so the overlong form
    // is rejected.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

const Environment& Environment::process() {
  // Built once, on first use; each lookup calls getenv at that moment, so it sees the environment
  // as it is then.
  static const Environment env([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  return env;
}

Environment Environment::from_map(std::map<std::string, std::string> vars) {
  return Environment(
      [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      });
}

std::optional<std::string> Environment::get(const std::string& name) const {
  auto value = lookup_(name);
  // Malformed UTF-8 gives the same answer as an absent variable.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace harlowmere::core
