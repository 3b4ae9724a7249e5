#include "library/tokenize.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "base/bmp_set.h"
#include "base/utf8.h"

namespace harlowmere::library {
namespace {

constexpr std::string_view kRightQuote = "\xE2\x80\x99";  // U+2019

// A word of at most 8 bytes as one number, its length in the top byte.
std::uint64_t pack_short_word(std::string_view word) {
  std::uint64_t key = static_cast<std::uint64_t>(word.size()) << 56;
  for (std::size_t i = 0; i < word.size(); ++i) {
    key |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(word[i])) << (8 * i);
  }
  return key;
}

// The stop words as packed numbers in an open-addressed table: every token
// of the library is checked against it, so it must cost no string hashing.
class StopWords {
 public:
  StopWords() {
    std::string_view rest = kStopWords;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      insert(pack_short_word(rest.substr(0, space)));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
  }
  // Every stop word is ASCII and at most 5 bytes long.
  bool contains(std::string_view word) const {
    if (word.size() > 5) return false;
    const std::uint64_t key = pack_short_word(word);
    for (std::size_t slot = slot_of(key);; slot = (slot + 1) % kSlots) {
      if (slots_[slot] == key) return true;
      if (slots_[slot] == 0) return false;
    }
  }

 private:
  static constexpr std::size_t kSlots = 256;
  static std::size_t slot_of(std::uint64_t key) { return (key * 0x9E3779B97F4A7C15ULL) >> 56; }
  void insert(std::uint64_t key) {
    std::size_t slot = slot_of(key);
    while (slots_[slot] != 0 && slots_[slot] != key) slot = (slot + 1) % kSlots;
    slots_[slot] = key;
  }
  std::array<std::uint64_t, kSlots> slots_{};
};

const StopWords& stop_words() {
  static const StopWords words;
  return words;
}

enum CharClass : std::uint8_t { kOutsideWord = 0, kStartsWord = 1, kInsideWord = 2, kNotAscii = 4 };

// The class of each byte: ASCII letters and digits start or continue a
// word, apostrophes and hyphens only continue one; other characters need
// decoding first.
constexpr std::array<CharClass, 256> kByteClass = [] {
  std::array<CharClass, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      classes[c] = kNotAscii;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      classes[c] = kStartsWord;
    } else if (c == '\'' || c == '-') {
      classes[c] = kInsideWord;
    }
  }
  return classes;
}();

// The class of the character at `i`, which moves past it: letters and
// digits start or continue a word; apostrophes, U+2019 and hyphens only
// continue one.
inline CharClass char_class(const std::uint8_t* s, std::int32_t& i, std::int32_t length) {
  const CharClass byte_class = kByteClass[s[i]];
  if (byte_class != kNotAscii) {
    ++i;
    return byte_class;
  }
  UChar32 c;
  U8_NEXT(s, i, length, c);
  if (c < 0) return kOutsideWord;
  static const base::BmpSet letters_and_digits(
      [](UChar32 ch) { return (U_GET_GC_MASK(ch) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; });
  if (letters_and_digits.contains(c)) return kStartsWord;
  return c == 0x2019 ? kInsideWord : kOutsideWord;
}

// The token a word match becomes, or an empty view when it is dropped.
// An ASCII word's characters need no counting.
std::string_view normalise(std::string_view word, bool ascii) {
  while (!word.empty()) {
    if (word.back() == '-' || word.back() == '\'') {
      word.remove_suffix(1);
    } else if (word.ends_with(kRightQuote)) {
      word.remove_suffix(kRightQuote.size());
    } else {
      break;
    }
  }
  if (word.size() > 1 && word.ends_with("'s")) {
    word.remove_suffix(2);
  } else if (word.size() >= 4 && word.ends_with("\xE2\x80\x99s")) {
    word.remove_suffix(4);
  }
  const std::size_t chars = ascii ? word.size() : base::count_chars(word);
  if (chars < 2) return {};
  if (stop_words().contains(word)) return {};
  if (chars > 3 && word.ends_with('s') && !word.ends_with("ss")) word.remove_suffix(1);
  return word;
}

}  // namespace

void TokenScanner::start(std::string_view text) {
  base::lower_case_into(text, lower_);
  pos_ = 0;
}

bool TokenScanner::next(std::string_view& token) {
  const char* const data = lower_.data();
  const auto* s = reinterpret_cast<const std::uint8_t*>(data);
  const auto length = static_cast<std::int32_t>(lower_.size());
  auto i = static_cast<std::int32_t>(pos_);
  while (i < length) {
    // ASCII bytes are classed by table; only other characters are decoded.
    while (i < length && (kByteClass[s[i]] & (kStartsWord | kNotAscii)) == 0) ++i;
    if (i == length) break;
    const std::int32_t start = i;
    if (char_class(s, i, length) != kStartsWord) continue;
    bool ascii_word = s[start] < 0x80;
    std::int32_t end = i;
    while (end < length) {
      const CharClass byte_class = kByteClass[s[end]];
      if ((byte_class & (kStartsWord | kInsideWord)) != 0) {
        ++end;
        continue;
      }
      if (byte_class == kOutsideWord) break;
      std::int32_t next = end;
      if (char_class(s, next, length) == kOutsideWord) break;
      end = next;
      ascii_word = false;
    }
    i = end;
    const std::string_view word = normalise(
        std::string_view(data + start, static_cast<std::size_t>(end - start)), ascii_word);
    if (!word.empty()) {
      pos_ = static_cast<std::size_t>(i);
      token = word;
      return true;
    }
  }
  pos_ = static_cast<std::size_t>(length);
  return false;
}

void append_tokens(std::string_view text, std::vector<std::string>& tokens) {
  for_each_token(text, [&](std::string_view token) { tokens.emplace_back(token); });
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  append_tokens(text, tokens);
  return tokens;
}

}  // namespace harlowmere::library
