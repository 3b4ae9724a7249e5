/*
 * Checks InstallProgress: its JSON form with sorted keys, the cut of its message to 200 UTF-8
 * characters, apply taking over a report's fields, and InstallSlots keeping each slot's state
 * apart.
 */
#include "install/install_progress.h"

#include <gtest/gtest.h>

#include <string>

namespace harlowmere::engine {
namespace {

TEST(InstallProgress, FreshSlotSerialisesAsTheEmptyState) {
  auto slot = new_install_slot();
  // A new slot holds zero counters, empty strings, a null error and both flags false.
  EXPECT_EQ(to_json(slot->get()), nlohmann::json::parse(R"({"running":false,"step":"",
      "index":0,"of":0,"message":"","error":null,"done":false})"));
  // Our objects are written with sorted keys.
  EXPECT_EQ(
      to_json(slot->get()).dump(),
      R"({"done":false,"error":null,"index":0,"message":"","of":0,"running":false,"step":""})");
}

TEST(InstallProgress, JsonCarriesEveryField) {
  InstallProgress p;
  p.running = true;
  p.step = "packages";
  p.index = 4;
  p.of = 9;
  p.message = "Installing";
  p.error = "The download failed.";
  p.done = true;
  EXPECT_EQ(to_json(p), nlohmann::json::parse(R"({"running":true,"step":"packages","index":4,
      "of":9,"message":"Installing","error":"The download failed.","done":true})"));
}

TEST(InstallProgress, MessageIsCutAfterTheTwoHundredthCharacter) {
  const std::string emoji = "\xF0\x9F\x8E\x89";  // one character, four bytes
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
  } cases[] = {
      {"short text unchanged", "Installing uv", "Installing uv"},
      {"250 ASCII letters keep 200", std::string(250, 'a'), std::string(200, 'a')},
      {"exactly 200 unchanged", std::string(200, 'b'), std::string(200, 'b')},
      {"two-byte letters cut by letters",
       [&] {
         std::string s;
         for (int i = 0; i < 250; ++i) s += e_acute;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += e_acute;
         return s;
       }()},
      {"emoji across the 200th character stays whole", std::string(199, 'x') + emoji + "yz",
       std::string(199, 'x') + emoji},
      {"emoji just after the 200th is dropped", std::string(200, 'x') + emoji,
       std::string(200, 'x')},
      {"invalid bytes become U+FFFD", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  // The emoji cases prove the count is by characters, not bytes. 199 'x' plus the four-byte emoji
  // is exactly 200 characters, so all 203 bytes stay. The same emoji as the 201st character is
  // dropped whole rather than split.
  for (const auto& c : cases) {
    InstallProgress p;
    // set_message also replaces an invalid byte with the three-byte encoding of U+FFFD.
    p.set_message(c.text);
    EXPECT_EQ(p.message, c.kept) << c.name;
  }
}

TEST(InstallProgress, ApplyTakesTheReport) {
  InstallProgress p;
  p.running = true;
  // The report carries step, index, of and message. The 300-character message is cut to 200 as
  // set_message does, and running keeps the value set before.
  p.apply({"files", 2, 9, std::string(300, 'm')});
  EXPECT_EQ(p.step, "files");
  EXPECT_EQ(p.index, 2u);
  EXPECT_EQ(p.of, 9u);
  EXPECT_EQ(p.message, std::string(200, 'm'));
  EXPECT_TRUE(p.running);
}

TEST(InstallProgress, SlotsAreSeparate) {
  // A change made through one slot's with leaves the other three slots at their defaults.
  InstallSlots slots;
  slots.voz->with([](InstallProgress& p) { p.running = true; });
  EXPECT_FALSE(slots.engine->get().running);
  EXPECT_TRUE(slots.voz->get().running);
  EXPECT_FALSE(slots.vibevoice->get().running);
  EXPECT_FALSE(slots.phonon->get().running);
}

}  // namespace
}  // namespace harlowmere::engine
