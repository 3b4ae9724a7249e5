/*
 * Tests parse_json's nesting limit: text nested up to kMaxJsonDepth levels parses, while deeper or
 * malformed text comes back discarded. Brackets inside strings don't count toward the depth, and
 * an explicit smaller limit is honoured.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace harlowmere::base {
namespace {

// Alternates arrays and keyed objects around a value. For example, nested(3) builds `[{"k":[0]}]`:
// i=0 gives "[", i=1 gives `{"k":`, i=2 gives "[", then 0 and the closers in reverse.
std::string nested(int levels, const std::string& inside = "") {
  std::string out;
  for (int i = 0; i < levels; ++i) out += i % 2 == 0 ? "[" : "{\"k\":";
  out += inside.empty() ? "0" : inside;
  for (int i = levels - 1; i >= 0; --i) out += i % 2 == 0 ? "]" : "}";
  return out;
}

TEST(ParseJson, RefusesWhatNestsDeeperThanTheLimitBeforeBuildingIt) {
  struct Case {
    const char* what;
    std::string text;
    bool parsed;
  } cases[] = {
      {"the limit itself", nested(kMaxJsonDepth), true},
      {"one level more", nested(kMaxJsonDepth + 1), false},
      // Deep enough to end any recursive walk over the value with a crash.
      {"a hundred thousand levels", std::string(100000, '[') + std::string(100000, ']'), false},
      {"an unclosed run of brackets", std::string(100000, '['), false},
      {"brackets inside a string", "\"" + std::string(1000, '[') + "\"", true},
      {"an escaped quote before brackets", R"(["\"[[[[", 1])", true},
      {"not JSON", "{\"a\":", false},
      {"two values", "1 2", false},
  };
  for (const auto& c : cases) {
    // "Parsed" means not discarded, and the case's name goes into any failure message.
    EXPECT_EQ(!parse_json(c.text).is_discarded(), c.parsed) << c.what;
  }
}

TEST(ParseJson, TakesASmallerLimitWhenGiven) {
  EXPECT_FALSE(parse_json("[[1]]", 2).is_discarded());
  // Three levels against a limit of 2 are refused, while the two levels above pass.
  EXPECT_TRUE(parse_json("[[[1]]]", 2).is_discarded());
  // Without a limit argument the default applies, and the result equals a value built directly.
  EXPECT_EQ(parse_json(R"({"a":[1,2]})"), (nlohmann::json{{"a", {1, 2}}}));
}

}  // namespace
}  // namespace harlowmere::base
