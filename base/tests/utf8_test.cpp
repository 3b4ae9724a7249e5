/*
 * Tests the UTF-8 helpers over tables of byte strings. Validation and lossy repair are checked
 * together, and each repaired result must itself validate. Lower-casing follows full Unicode
 * mapping and passes invalid bytes through. Cutting and counting work by scalar value rather than
 * byte.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace harlowmere::base {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;  // what utf8_lossy makes of the bytes
};

// The three bytes utf8_lossy writes in place of each ill-formed sequence.
const std::string kMark = "\xEF\xBF\xBD";

TEST(Utf8, ValidatesAndRepairsEachMaximalIllFormedSequenceAsOneMark) {
  // The marks per case show how far one ill-formed sequence reaches. For example, "ok" followed by
  // two bytes of a three-byte form becomes "ok" plus one mark, but the overlong "\xC0\xAF" gets
  // two marks. The 17-byte ASCII case and the 8-byte ASCII prefix exercise inputs longer than
  // eight bytes.
  const Utf8Case cases[] = {
      {"empty", "", true, ""},
      {"ascii longer than one word", "abcdefghijklmnopq", true, "abcdefghijklmnopq"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", false, "a" + kMark + "z"},
      {"overlong slash", "\xC0\xAF", false, kMark + kMark},
      {"overlong three bytes", "\xE0\x80\xAF", false, kMark + kMark + kMark},
      {"surrogate", "\xED\xA0\x80", false, kMark + kMark + kMark},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, kMark + kMark + kMark + kMark},
      {"truncated at the end", "ok\xE2\x82", false, "ok" + kMark},
      {"truncated before ascii", "\xF0\x9F\x98z", false, kMark + "z"},
      {"non-ascii after eight ascii bytes", "12345678\xFF", false, "12345678" + kMark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    const std::string repaired = utf8_lossy(c.bytes);
    EXPECT_EQ(repaired, c.lossy);
    // Whatever the input, the repaired text must be valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(repaired));
  }
}

TEST(Utf8, LowerCaseIsFullUnicodeAndLeavesBadBytesAlone) {
  EXPECT_EQ(lower_case("ÉCOLE Straße ΣΟΦΙΑ"), "école straße σοφια");
  // Full mapping: one capital may become two characters.
  EXPECT_EQ(lower_case("\xC4\xB0"), "i\xCC\x87");
  // The literal is split so the hex escape \xFF doesn't take the following B as another hex digit.
  EXPECT_EQ(lower_case("A\xFF"
                       "B"),
            "a\xFF"
            "b");
  std::string reused = "previous contents";
  // The output string's previous contents are replaced, not appended to.
  lower_case_into("ABC", reused);
  EXPECT_EQ(reused, "abc");
}

TEST(CutChars, CountsScalarValuesNotBytes) {
  // é is two bytes, so a byte cut at 2 would split it; here 2 means two characters, giving three
  // bytes.
  EXPECT_EQ(cut_chars("héllo", 2), "hé");
  EXPECT_EQ(cut_chars("héllo", 5), "héllo");
  EXPECT_EQ(cut_chars("héllo", 50), "héllo");
  EXPECT_EQ(cut_chars("héllo", 0), "");
  // Each emoji is four bytes, so two characters are eight bytes.
  EXPECT_EQ(cut_chars("😀😀😀", 2), "😀😀");
  EXPECT_EQ(cut_chars("", 3), "");
}

TEST(CountChars, CountsScalarValuesOfEveryLength) {
  struct {
    std::string text;
    std::size_t chars;
  } cases[] = {
      {"", 0},       {"abc", 3},         {"h\u00e9llo", 5},
      {"\u20ac", 1}, {"\U0001F600x", 2}, {"a\u00e9\u20ac\U0001F600", 4},
  };
  // Each case covers characters of a different byte length, from one byte up to four.
  for (const auto& c : cases) EXPECT_EQ(count_chars(c.text), c.chars) << c.text;
}

}  // namespace
}  // namespace harlowmere::base
