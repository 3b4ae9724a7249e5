/*
 * Table tests for three input readers: read_app_selector, which picks the app whose sound is
 * captured; read_picture_width, which reads the width asked for a window picture; and
 * encode_window_title, which builds the escaped window title.
 */
#include "audio/audio_routes.h"

#include <gtest/gtest.h>

namespace harlowmere::core {
namespace {

// The result is an optional around an optional: an empty outer value means the input was refused,
// and an empty inner value means no bundle, that is all sounds.
TEST(AppSelector, ReadsBundleIdsAndAllSounds) {
  struct Case {
    std::optional<std::string> value;
    bool ok;
    std::optional<std::string> bundle;
  };
  // Absent, blank and lowercase "system" after trimming all mean all sounds, while "System" is
  // kept as a bundle id; 200 characters pass and 201 fail.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},
      {"", true, std::nullopt},
      {"   ", true, std::nullopt},
      {"\u3000\t", true, std::nullopt},  // Unicode white space is trimmed too
      {"system", true, std::nullopt},
      {" system ", true, std::nullopt},
      {"System", true, "System"},
      {"com.example.App-1_2", true, "com.example.App-1_2"},
      {"  com.example.App  ", true, "com.example.App"},
      {std::string(200, 'a'), true, std::string(200, 'a')},
      {std::string(201, 'a'), false, std::nullopt},
      {"com.example App", false, std::nullopt},
      {"com.exämple", false, std::nullopt},
      {"com/example", false, std::nullopt},
      {"com.example%41", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The case owns its string, so the string_view handed over stays valid for the call.
    auto got =
        read_app_selector(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    std::string label = c.value ? "'" + *c.value + "'" : "absent";
    // ASSERT rather than EXPECT, because a refused result must not be dereferenced on the next
    // line.
    ASSERT_EQ(got.has_value(), c.ok) << label;
    if (c.ok) {
      EXPECT_EQ(*got, c.bundle) << label;
    }
  }
}

TEST(PictureWidth, AcceptsSixteenToEightThousandOneHundredNinetyTwo) {
  struct Case {
    std::string text;
    std::optional<uint32_t> width;
  };
  // Leading zeros and one plus sign pass; spaces, a minus, an exponent and values too large for
  // uint32_t are refused rather than wrapped.
  const Case cases[] = {
      {"16", 16},
      {"8192", 8192},
      {"+640", 640},
      {"0640", 640},
      {"15", std::nullopt},
      {"8193", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-640", std::nullopt},
      {"1e3", std::nullopt},
      {" 640", std::nullopt},
      {"++640", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_picture_width(c.text), c.width) << "'" << c.text << "'";
}

TEST(WindowTitle, KeepsSafeCharactersAndEscapesEveryOtherByte) {
  EXPECT_EQ(encode_window_title(""), "");
  EXPECT_EQ(encode_window_title("Notes \u2014 Draft"), "Notes %E2%80%94 Draft");
  EXPECT_EQ(encode_window_title("a-b_c.d~e|f:g(h) 1"), "a-b_c.d~e|f:g(h) 1");
  // The percent sign itself becomes %25, so an escaped title reads back without ambiguity, and CR
  // and LF never reach a header raw.
  EXPECT_EQ(encode_window_title("50% off/\"now\"\r\n"), "50%25 off%2F%22now%22%0D%0A");
  // 200 characters, not 200 bytes.
  std::string long_title;
  // 250 two-byte characters give 500 bytes, and the expected output is 200 of them, each escaped
  // as %C3%A9, so the cut never splits a character.
  for (int i = 0; i < 250; ++i) long_title += "\u00e9";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "%C3%A9";
  EXPECT_EQ(encode_window_title(long_title), expected);
}

}  // namespace
}  // namespace harlowmere::core
