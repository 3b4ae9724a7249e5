/*
 * Splits text into search tokens. The text is lower-cased first: a plain ASCII pass when no byte
 * is 0x80 or above, otherwise ICU's root case map. It is then scanned for runs that start with a
 * letter or digit and continue through letters, digits, apostrophes, U+2019 and hyphens. Each run
 * loses trailing marks and possessive endings, is dropped when under two characters or a stop
 * word, and loses a plural-looking final s before the visitor sees it. append_tokens and tokenize
 * collect those views as owned strings.
 */
#include "library/tokenize.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <unordered_set>

namespace harlowmere::core {
namespace {

constexpr std::string_view kRightQuote = "\xE2\x80\x99";  // U+2019

// Built on the first call by cutting kStopWords at each space; the set holds views into
// kStopWords, not copies.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = [] {
    std::unordered_set<std::string_view> set;
    std::string_view rest = kStopWords;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      set.insert(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    return set;
  }();
  return words;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    // On failure the map stays null, and lower_case then returns non-ASCII text unchanged.
    return U_FAILURE(status) ? nullptr : std::move(m);
  }();
  return map.get();
}

bool is_letter_or_digit(UChar32 c) {
  // ASCII characters are decided without an ICU property lookup; others count when their general
  // category is any letter or number.
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  // Counts code points by counting bytes that are not continuation bytes (10xxxxxx): "é" (C3 A9)
  // counts as 1.
  for (char c : s) n += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// The token a word match becomes, or an empty view when it is dropped.
std::string_view normalise(std::string_view word) {
  // Trailing hyphens, apostrophes and right quotes are peeled in any order, so "rock-'n'-" becomes
  // "rock-'n".
  while (!word.empty()) {
    if (word.back() == '-' || word.back() == '\'') {
      word.remove_suffix(1);
    } else if (word.ends_with(kRightQuote)) {
      word.remove_suffix(kRightQuote.size());
    } else {
      break;
    }
  }
  // Possessive endings go, so "cat's" becomes "cat"; the four-byte form is U+2019 followed by s.
  if (word.size() > 1 && word.ends_with("'s")) {
    word.remove_suffix(2);
  } else if (word.size() >= 4 && word.ends_with("\xE2\x80\x99s")) {
    word.remove_suffix(4);
  }
  const std::size_t chars = count_chars(word);
  if (chars < 2) return {};
  if (chars <= 5 && stop_words().contains(word)) return {};  // no stop word is longer
  // A final s is cut from words of four or more characters, so "books" becomes "book", while
  // "glass" and "bus" stay.
  if (chars > 3 && word.ends_with('s') && !word.ends_with("ss")) word.remove_suffix(1);
  return word;
}

}  // namespace

std::string lower_case(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<std::uint8_t>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out(text);
  if (ascii) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const UCaseMap* map = root_case_map();
  // Without the case map, the text is returned as it came.
  if (map == nullptr) return out;
  // Lower case can grow a text (U+0130 becomes two characters): when the
  // first guess is too small, ICU says how much it needs.
  std::string lowered(text.size() + text.size() / 2 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, lowered.data(), static_cast<int32_t>(lowered.size()),
                                   text.data(), static_cast<int32_t>(text.size()), &status);
  // On overflow, n holds the length ICU needs, and the second call gets a buffer of exactly that
  // size.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, lowered.data(), static_cast<int32_t>(lowered.size()),
                             text.data(), static_cast<int32_t>(text.size()), &status);
  }
  // Any other ICU failure also falls back to the unchanged text.
  if (U_FAILURE(status)) return out;
  lowered.resize(static_cast<std::size_t>(n));
  return lowered;
}

void for_each_token(std::string_view text, const std::function<void(std::string_view)>& visit) {
  const std::string lower = lower_case(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto length = static_cast<std::int32_t>(lower.size());
  // Each character: 0 outside words, 1 starts or continues one (letter or
  // digit), 2 only continues one (apostrophe, U+2019, hyphen).
  const auto next_class = [&](std::int32_t& i) -> int {
    if (s[i] < 0x80) {
      const char c = static_cast<char>(s[i++]);
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return 1;
      return c == '\'' || c == '-' ? 2 : 0;
    }
    UChar32 c;
    // U8_NEXT advances i past the sequence and yields a negative c for ill-formed bytes, which
    // then count as outside any word.
    U8_NEXT(s, i, length, c);
    if (c < 0) return 0;
    if (is_letter_or_digit(c)) return 1;
    return c == 0x2019 ? 2 : 0;
  };
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    // A character of class 0 or 2 cannot start a word, so a leading hyphen or apostrophe is
    // skipped one character at a time.
    if (next_class(i) != 1) continue;
    std::int32_t end = i;
    // The run extends through classes 1 and 2 and stops before the first class-0 character; the
    // outer loop consumes that character next. "don't-stop." gives the run "don't-stop".
    while (end < length) {
      std::int32_t next = end;
      if (next_class(next) == 0) break;
      end = next;
    }
    const std::string_view token = normalise(std::string_view(lower).substr(
        static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    if (!token.empty()) visit(token);
    i = end;
  }
}

void append_tokens(std::string_view text, std::vector<std::string>& tokens) {
  for_each_token(text, [&](std::string_view token) { tokens.emplace_back(token); });
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  append_tokens(text, tokens);
  return tokens;
}

}  // namespace harlowmere::core
