#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace harlowmere::base {
namespace {

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a b  ", "a b"},
      // No-break space and ideographic space are White_Space; a zero-width
      // space is not.
      {"\xC2\xA0term\xE3\x80\x80", "term"},
      {"\xE2\x80\x8Bterm", "\xE2\x80\x8Bterm"},
      // Invalid bytes stop the trim where they stand.
      {" \xFF x \xFF ", "\xFF x \xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(PercentDecodeBytes, DecodesOnlyCompleteEscapes) {
  struct {
    std::string in, out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%41%4a%4A", "AJJ"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%4", "%zz%4"},
      {"100%", "100%"},
      {"%2541", "%41"},  // decoded once, not twice
      {"%00%FF", std::string("\0\xFF", 2)},
      {"end%41", "endA"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_bytes(c.in), c.out) << c.in;
}

TEST(AsciiLowerAndJoin, TouchOnlyWhatTheySay) {
  EXPECT_EQ(ascii_lower("AbC-É"), "abc-É");
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");
}

}  // namespace
}  // namespace harlowmere::base
