// Every text the program carries for a person to read speaks of the machine
// it runs on: no Mac, macOS, System Settings, brew, Finder or menu bar left in
// the embedded pages and scripts, the engine services' scripts, the follow
// page, or the C++ sources that hold the sentences.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/follow_page.h"
#include "phonon/phonon_service.h"
#include "shell/assets.h"
#include "speech/speech_engine.h"
#include "startup/embedded_assets.h"
#include "vibevoice/vibevoice_service.h"
#include "voz/voz_service.h"

namespace {

using namespace harlowmere;
namespace fs = std::filesystem;

// Words of another machine. Identifiers and keys in lower case ("mac",
// "macapp", `isMac`) are not words a person reads and do not match.
const std::regex kForeignWords(
    R"(\bMac(s|OS)?\b|\bMAC\b|[Mm]ac ?OS|System (Settings|Preferences)|\bbrew\b|Finder|[Mm]enu[ -][Bb]ar)");

// Keys that software reads, which keep their text: where each may stand and why.
struct Allowed {
  const char* source;
  const char* text;
  const char* why;
};
const Allowed kAllowed[] = {
    {"ui:/toast.js", "/Mac/.test(String(platform || ''))",
     "navigator.platform's value, which names Apple's system where the page runs there"},
    // An engine whose models exist only for Apple silicon says what it needs,
    // which is another machine by design; the sentence ends on this computer.
    {"src:engine/src/process/engine_rows.cpp", "needs a Mac with Apple silicon; it cannot run on",
     "the one sentence of an engine that cannot run on this computer"},
    // A copy in an engine's folder made for another kind of computer says
    // which, another machine by design.
    {"ui:/panel-engine-steps.js", "mlx: 'a Mac with Apple silicon'",
     "the kind of computer an MLX copy in the engine's folder was made for"},
    {"src:engine/src/process/engine_rows.h", "// Apple silicon: macOS on an aarch64 processor.",
     "a comment on the machine test, read by developers"},
    {"src:engine/src/process/engine_rows.h", "// and macOS, x86_64 or aarch64.",
     "a comment on where an engine runs, read by developers"},
};

struct Text {
  std::string source;  // "ui:/toast.js", "engine:voz_server.mjs", "src:app/..."
  std::string bytes;
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_text(std::string_view content_type) {
  return content_type.starts_with("text/") ||
         content_type.find("javascript") != std::string::npos ||
         content_type.find("json") != std::string::npos;
}

std::vector<Text> carried_texts() {
  std::vector<Text> texts;
  for (const auto& asset : assets::ui_assets()) {
    if (!is_text(asset.content_type)) continue;
    auto file = platform::load_asset(assets::ui_assets(), asset.path);
    EXPECT_TRUE(file.has_value()) << asset.path;
    if (file) texts.push_back({"ui:" + std::string(asset.path), file->bytes});
  }
  for (const auto& file : embedded::follow_page()) {
    texts.push_back({"follow:" + std::string(file.path), std::string(file.bytes)});
  }
  for (auto files : {embedded::speech_scripts(), embedded::phonon_scripts(),
                     embedded::vibevoice_scripts(), embedded::voz_scripts()}) {
    for (const auto& file : files) {
      // A pinned list for Apple silicon is written only there, and read by
      // no person on this computer.
      if (std::string_view(file.path).ends_with("-macos.txt")) continue;
      texts.push_back({"engine:" + std::string(file.path), std::string(file.bytes)});
    }
  }
  // The sentences of the C++ code live in its sources (capture_texts.h and
  // the like): every product source is read, so a new one is covered too.
  const fs::path root = HARLOWMERE_SOURCE_DIR;
  for (const char* folder :
       {"app/src", "base/src", "core/src", "engine/src", "platform/src", "server/src"}) {
    if (!fs::exists(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      texts.push_back(
          {"src:" + fs::relative(entry.path(), root).generic_string(), read_bytes(entry.path())});
    }
  }
  return texts;
}

TEST(LinuxWords, NoTextCarriedForAPersonNamesAnotherMachine) {
  const auto texts = carried_texts();
  std::set<std::string> sources;
  for (const auto& text : texts) sources.insert(text.source);
  // The scan reads what it should: each kind of text is there.
  for (const char* expected : {"ui:/index.html", "ui:/toast.html", "ui:/overlay/js/subtitle.js",
                               "follow:follow/index.html", "engine:voz_server.mjs",
                               "engine:phonon_server.py", "engine:vibevoice_server.py",
                               "engine:file_api.py", "src:app/src/capture/capture_texts.h"}) {
    EXPECT_TRUE(sources.contains(expected)) << expected;
  }

  std::set<std::string> used;
  std::vector<std::string> found;
  for (const auto& text : texts) {
    std::size_t start = 0;
    int number = 1;
    while (start <= text.bytes.size()) {
      std::size_t end = text.bytes.find('\n', start);
      if (end == std::string::npos) end = text.bytes.size();
      const std::string line = text.bytes.substr(start, end - start);
      if (std::regex_search(line, kForeignWords)) {
        bool allowed = false;
        for (const auto& allow : kAllowed) {
          if (text.source == allow.source && line.find(allow.text) != std::string::npos) {
            allowed = true;
            used.insert(allow.text);
          }
        }
        if (!allowed) found.push_back(text.source + ":" + std::to_string(number) + ": " + line);
      }
      start = end + 1;
      ++number;
    }
  }
  std::string report;
  for (const auto& line : found) report += line.substr(0, 240) + "\n";
  EXPECT_TRUE(found.empty()) << "Words of another machine a person would read:\n" << report;
  // An allowance nothing needs any more goes, so the list stays the keys it is.
  for (const auto& allow : kAllowed) EXPECT_TRUE(used.contains(allow.text)) << allow.text;
}

TEST(LinuxWords, TheScanFindsEachWordItLooksFor) {
  const char* foreign[] = {"on this Mac",         "The Mac can read", "a Mac's power",
                           "macOS asks once",     "Mac OS",           "System Settings, Privacy",
                           "brew install ffmpeg", "Show in Finder",   "in the menu bar, up here",
                           "one menu-bar app",    "ON THIS MAC"};
  for (const char* text : foreign) EXPECT_TRUE(std::regex_search(text, kForeignWords)) << text;
  const char* ours[] = {"status.mac.memoryGb",      "findMacService()", "mode: 'macapp'",
                        "/opt/homebrew/bin/ffmpeg", "machine",          "on this computer",
                        "Macintosh user agents"};
  // "Macintosh" is a word of its own: \bMac\b does not take it.
  for (const char* text : ours) EXPECT_FALSE(std::regex_search(text, kForeignWords)) << text;
}

}  // namespace
