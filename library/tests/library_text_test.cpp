// The reader's own JSON, white space and lower-case routines against the
// libraries they stand in for: they must agree on every input.
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "library/json_cursor.h"
#include "library/meeting.h"

namespace harlowmere::library {
namespace {

// A text passes only when it holds exactly one value: skip_value must succeed and at_end must hold
// after it. So [1]x fails, while [1] with a trailing space passes, as nlohmann also has it.
bool cursor_accepts(std::string_view text) {
  JsonCursor in(text);
  return in.skip_value() && in.at_end();
}

TEST(LibraryJson, AcceptsWhatTheFullParserAccepts) {
  // Cases on both sides of the grammar: stray or missing commas and colons, leading zeros, and
  // bare signs and points. Also numbers too large for any integer or double, lone or broken
  // surrogate escapes, raw control characters, trailing text, and nesting 100000 deep.
  const std::vector<std::string> texts = {"{}",
                                          "[]",
                                          " [ 1 , 2 ] ",
                                          "[1,]",
                                          "[,1]",
                                          "[1 2]",
                                          "{\"a\":1,}",
                                          "{\"a\" 1}",
                                          "{1:2}",
                                          "{\"a\":1 \"b\":2}",
                                          "{\"a\":{\"b\":[{\"c\":null}]}}",
                                          "",
                                          " ",
                                          "0",
                                          "01",
                                          "-0",
                                          "-",
                                          "1.",
                                          ".5",
                                          "+1",
                                          "1e5",
                                          "1E+5",
                                          "1e-5",
                                          "1e",
                                          "1.5e3",
                                          "1e999",
                                          "-1e999",
                                          "1e-999",
                                          "123456789012345678901234567890",
                                          std::string(400, '7'),
                                          "18446744073709551616",
                                          "-9223372036854775809",
                                          "\"\\u00e9\"",
                                          "\"\\ud83d\\ude00\"",
                                          "\"\\ud83d\"",
                                          "\"\\ude00\"",
                                          "\"\\ud83dx\"",
                                          "\"\\ud83d\\u0041\"",
                                          "\"\\u12\"",
                                          "\"\\u12g4\"",
                                          "\"\\x\"",
                                          "\"\\/\\b\\f\\n\\r\\t\"",
                                          "\"a\tb\"",
                                          "\"a\\u0000b\"",
                                          "\"abc",
                                          "\"caf\xC3\xA9\"",
                                          "tru",
                                          "true",
                                          "truex",
                                          "nul",
                                          "null",
                                          "false",
                                          "[true false]",
                                          "[1]x",
                                          std::string("[1\0]", 4),
                                          "[1] ",
                                          "{\"a\":1}}",
                                          std::string(100000, '[') + std::string(100000, ']'),
                                          std::string(100000, '['),
                                          std::string(50000, '{'),
                                          "[{\"a\":[1,{\"b\":\"c\"}]},\"d\",-1.5e-3,true,null]"};
  for (const auto& text : texts) {
    // Only the first 60 characters go into the message, since some inputs run to 100000 bytes.
    EXPECT_EQ(cursor_accepts(text), nlohmann::json::accept(text)) << text.substr(0, 60);
  }
}

TEST(LibraryJson, LastOfRepeatedKeysCountsAndKeysMayBeEscaped) {
  // An escaped key names the same key, and for each repeated key the last value counts: name gives
  // B, summary's last text u, roster's last list Q. A start time that is not an integer leaves the
  // passed default 77. Yet a last entries that is not a list, or a number like 1e999 under any
  // key, rejects the whole file.
  const auto m = parse_meeting(
      R"({"format":"other","form\u0061t":"harlow-transcript","entries":[{"text":"a"}],)"
      R"("name":"A","name":"B","timelineStart":5,"timelineStart":"x",)"
      R"("summary":{"text":"s"},"summary":{"text":"t","text":"u"},"roster":["R"],"roster":["Q"]})",
      "m.json", "m.json", 77);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->title, "B");
  EXPECT_EQ(m->start_ms, 77);
  EXPECT_EQ(m->summary, "u");
  EXPECT_EQ(m->people, std::vector<std::string>{"Q"});
  EXPECT_FALSE(parse_meeting(
      R"({"format":"harlow-transcript","entries":[{"text":"a"}],"entries":5})", "m", "m", 0));
  EXPECT_FALSE(parse_meeting(R"({"format":"harlow-transcript","entries":[{"text":"a"}],"x":1e999})",
                             "m", "m", 0));
}

TEST(LibraryJson, StartTimeIsAnIntegerThatFitsSixtyFourBits) {
  // Only integers that fit int64 are taken. A value one past either end, an exponent, a fraction
  // or a string leaves the default of 1 passed below, which is why 1 marks a rejected value. -0
  // counts as an integer and gives 0.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 1},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 1},
      {"-0", 0},
      {"1e3", 1},
      {"1.0", 1},
      {"\"5\"", 1},
      {"-86400000", -86'400'000}};
  for (const auto& [value, start] : cases) {
    const auto m = parse_meeting(
        R"({"format":"harlow-transcript","entries":[{"text":"a"}],"timelineStart":)" + value + "}",
        "m", "m", 1);
    ASSERT_TRUE(m.has_value()) << value;
    EXPECT_EQ(m->start_ms, start) << value;
  }
}

// Reference lower-casing through ICU's root case mapping. Lower-cased UTF-8 can grow, so the
// buffer is three times the input plus 16. Any ICU error yields an empty string, which fails the
// comparison unless the input lowers to empty too.
std::string icu_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  std::string out(text.size() * 3 + 16, '\0');
  const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                         text.data(), static_cast<int32_t>(text.size()), &status);
  ucasemap_close(map);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(n) : 0);
  return out;
}

// U8_APPEND_UNSAFE does no checks, so callers pass no surrogates; U8_MAX_LENGTH bytes hold any
// code point.
std::string utf8_of(UChar32 c) {
  char bytes[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  return std::string(bytes, static_cast<std::size_t>(length));
}

TEST(LibraryLowerCase, MatchesIcuOnEveryCharacterAndInContext) {
  std::string all;
  // Each scalar value is checked alone, then all below 0x20000 are joined by spaces, so context
  // rules such as final sigma are exercised across many words.
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    const std::string one = utf8_of(c);
    ASSERT_EQ(base::lower_case(one), icu_lower(one)) << std::hex << c;
    if (c < 0x20000) all += one + " ";
  }
  EXPECT_EQ(base::lower_case(all), icu_lower(all));
  // Capital sigma depends on its neighbours; İ grows; the rest is random.
  const std::vector<std::string> pool = {"Σ", "ΑΣ", "σ",    "İ",        "ẞ", "Ⱥ", "A",
                                         "b", " ",  "'",    "\xCC\x81", "𐐀", "𝓍", "É",
                                         "Ⅷ", "-",  "\xC2", "\xE2\x80", "ς", "."};
  // A fixed seed keeps the random texts the same on every run. The pool mixes letters with context
  // rules, a combining mark, truncated UTF-8 and separators.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int parts = static_cast<int>(rng() % 12);
    for (int k = 0; k < parts; ++k) text += pool[rng() % pool.size()];
    ASSERT_EQ(base::lower_case(text), icu_lower(text)) << text;
  }
}

// White space collapsed by decoding every character, as plainly as can be.
std::string plain_collapse(std::string_view text) {
  // U8_NEXT sets c negative for ill-formed bytes, which then count as text and are copied through.
  // A White_Space character starts a new word only when the current one is not empty, so runs
  // collapse. Empty words are skipped when joining, so "\ta  b\n" gives "a b".
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::vector<std::string> words(1);
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back().append(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  std::string out;
  for (const auto& w : words) {
    if (w.empty()) continue;
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

TEST(LibraryWhiteSpace, CollapsesLikeDecodingEveryCharacter) {
  // The pool mixes white space and other characters of one to four bytes with lone lead and
  // continuation bytes. So the tested routine must treat ill-formed input exactly as
  // plain_collapse does.
  std::vector<std::string> pool = {"a",
                                   "bc",
                                   " ",
                                   "\t",
                                   "\n",
                                   "\r",
                                   "\x0B",
                                   "\x0C",
                                   "\x1C",
                                   "\xC2\xA0",
                                   "\xC2\x85",
                                   "\xC2\xA9",
                                   "\xC3\xA9",
                                   "\xE1\x9A\x80",
                                   "\xE1\xA0\x8E",
                                   "\xE2\x80\x99",
                                   "\xE2\x80\x8B",
                                   "\xE3\x80\x80",
                                   "\xE3\x81\x82",
                                   "\xC2",
                                   "\xE2\x80",
                                   "\xE0",
                                   "\x80",
                                   "\xF0\x9F\x98\x80"};
  // Adds every code point from U+2000 to U+205F, a range where space characters sit next to ones
  // that are not White_Space.
  for (UChar32 c = 0x2000; c <= 0x205F; ++c) pool.push_back(utf8_of(c));
  // Four of the twelve k have k % 3 == 0, so four spaces and eight words are added, weighting the
  // texts towards plain words.
  for (int k = 0; k < 12; ++k) pool.push_back(k % 3 == 0 ? " " : "word");  // mostly plain
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int parts = static_cast<int>(rng() % 40);
    for (int k = 0; k < parts; ++k) text += pool[rng() % pool.size()];
    ASSERT_EQ(collapse_white_space(text), plain_collapse(text)) << text;
  }
  // Plain ASCII text is copied eight bytes at a time where its spaces are
  // single: spaces at a block's edges, doubled, or beside other white space.
  const std::vector<std::string> ascii = {"a",  "bc", "word", " ",    " ",
                                          "  ", "\t", "\n",   "\x1C", "~\x7F"};
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int parts = static_cast<int>(rng() % 40);
    for (int k = 0; k < parts; ++k) text += ascii[rng() % ascii.size()];
    ASSERT_EQ(collapse_white_space(text), plain_collapse(text)) << text;
  }
}

}  // namespace
}  // namespace harlowmere::library
