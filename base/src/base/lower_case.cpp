#include "base/utf8.h"

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/bmp_set.h"

namespace harlowmere::base {
namespace {

constexpr UChar32 kCapitalSigma = 0x03A3;

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    return U_FAILURE(status) ? nullptr : std::move(m);
  }();
  return map.get();
}

// ICU's lower case of the whole text, or the text itself should ICU fail.
void icu_lower_case(std::string_view text, std::string& out) {
  const UCaseMap* map = root_case_map();
  if (map != nullptr) {
    // Lower case can grow a text (U+0130 becomes two characters): when the
    // first guess is too small, ICU says how much it needs.
    out.resize(text.size() + text.size() / 2 + 16);
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      status = U_ZERO_ERROR;
      n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                               static_cast<int32_t>(text.size()), &status);
    }
    if (U_SUCCESS(status)) {
      out.resize(static_cast<std::size_t>(n));
      return;
    }
  }
  out.assign(text);
}

// ICU's lower case of one character, as UTF-8.
std::string icu_lower_char(UChar32 c) {
  char one[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(one, length, c);
  std::string lowered;
  icu_lower_case(std::string_view(one, static_cast<std::size_t>(length)), lowered);
  return lowered;
}

bool lower_case_keeps(UChar32 c) {
  if (root_case_map() == nullptr) return false;
  char one[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(one, length, c);
  return icu_lower_char(c) == std::string_view(one, static_cast<std::size_t>(length));
}

// Lower case of the root locale maps each character on its own, except
// capital sigma, whose result depends on its neighbours. So the text is
// lowered character by character from ICU's answers for single characters,
// asked once: the library's texts are lowered on every search, and ICU's
// call per text cost more than the search around it.
class CharLowering {
 public:
  CharLowering() : unchanged_(&lower_case_keeps) {
    if (root_case_map() == nullptr) return;  // every text then goes to ICU, which keeps it
    for (UChar32 c = 0x80; c < 0x10000; ++c) {
      if (U_IS_SURROGATE(c) || c == kCapitalSigma || unchanged_.contains(c)) continue;
      lowered_.emplace(c, icu_lower_char(c));
    }
  }
  bool keeps(UChar32 c) const { return unchanged_.contains(c); }
  // The lower case of a character of the Basic Multilingual Plane that
  // lower case changes; nothing for the others.
  const std::string* lowered(UChar32 c) const {
    const auto it = lowered_.find(c);
    return it == lowered_.end() ? nullptr : &it->second;
  }

 private:
  BmpSet unchanged_;
  std::unordered_map<UChar32, std::string> lowered_;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void lower_case_into(std::string_view text, std::string& out) {
  static const CharLowering chars;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  out.resize(text.size());
  std::size_t o = 0;
  std::int32_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      // Eight ASCII bytes at a time: the capital letters of a word of
      // bytes below 0x80 are found by adding, without a carry between bytes.
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      while (length - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if ((w & kHigh) != 0) break;
        const std::uint64_t from_a = (w + kOnes * (0x80 - 'A')) & kHigh;
        const std::uint64_t past_z = (w + kOnes * (0x80 - 'Z' - 1)) & kHigh;
        w |= (from_a & ~past_z) >> 2;  // 0x80 >> 2 is the case bit 0x20
        std::memcpy(out.data() + o, &w, 8);
        o += 8;
        i += 8;
      }
      if (i < length && s[i] < 0x80) out[o++] = ascii_lower(static_cast<char>(s[i++]));
      continue;
    }
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    const auto bytes = static_cast<std::size_t>(i - start);
    if (c >= 0 && chars.keeps(c)) {
      std::memcpy(out.data() + o, s + start, bytes);
      o += bytes;
      continue;
    }
    // Capital sigma, other planes and broken bytes: ICU, on the whole text.
    const std::string* lowered = c >= 0 ? chars.lowered(c) : nullptr;
    if (lowered == nullptr) return icu_lower_case(text, out);
    // Room for what is left, should this character grow.
    if (out.size() - o < lowered->size() + static_cast<std::size_t>(length - i)) {
      out.resize(o + lowered->size() + static_cast<std::size_t>(length - i));
    }
    std::memcpy(out.data() + o, lowered->data(), lowered->size());
    o += lowered->size();
  }
  out.resize(o);
}

std::string lower_case(std::string_view text) {
  std::string out;
  lower_case_into(text, out);
  return out;
}

}  // namespace harlowmere::base
