#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace harlowmere::library {

// The words that never become tokens, separated by single spaces.
inline constexpr std::string_view kStopWords =
    "a an and are as at be but by can could did do does for from had has have how i if in "
    "into is it its me my of on or our said say she so than that the their them then there "
    "these they this to us was we were what when where which who whom why will with would "
    "you your about all any been being both each few more most other some such only own same "
    "too very just also tell told";

// The search tokens of `text`, in order and with repeats: the lower-cased
// words (a letter or digit, then letters, digits, apostrophes, U+2019 and
// hyphens), without trailing punctuation, possessive "'s" and plural "s",
// leaving out single characters and stop words.
std::vector<std::string> tokenize(std::string_view text);

// Appends the tokens of `text` to `tokens`.
void append_tokens(std::string_view text, std::vector<std::string>& tokens);

// The tokens of one text after another, reusing its buffer: search
// tokenises every bubble of the library on each call.
class TokenScanner {
 public:
  // Starts on `text`; the views of next() last until the next start().
  void start(std::string_view text);
  bool next(std::string_view& token);

 private:
  std::string lower_;
  std::size_t pos_ = 0;
};

// Calls `visit` with each token of `text` in order; the views last only for
// the call. Spares the copies when only counts are needed.
template <typename Visit>
void for_each_token(std::string_view text, Visit&& visit) {
  TokenScanner scanner;
  scanner.start(text);
  std::string_view token;
  while (scanner.next(token)) visit(token);
}

}  // namespace harlowmere::library
