// The embedded asset table and the content security policy built from it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "shell/assets.h"
#include "startup/app_config.h"
#include "startup/embedded_assets.h"

namespace {

using namespace harlowmere;
namespace fs = std::filesystem;

// Reads the whole file in binary mode so the bytes compare exactly; a file that cannot be opened
// yields an empty string rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The digest as the command-line tools give it, independently of our code.
std::string sha256_base64_of(const fs::path& path) {
  // The raw binary digest is piped into base64 with -w0, so the output is one unwrapped line, the
  // form a CSP sha256 source takes; the path is wrapped in single quotes for the shell.
  const std::string command = "openssl dgst -sha256 -binary '" + path.string() + "' | base64 -w0";
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 256> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
  if (pipe) pclose(pipe);
  return out;
}

// What the program carries, file by file: the pages and their scripts, never
// the tests or the Node-only helpers beside them. A new page file is added here.
const std::set<std::string> kProductAssets = {
    "/app.js",
    "/index.html",
    "/overlay/css/subtitle.css",
    "/overlay/index.html",
    "/overlay/js/audio-source.js",
    "/overlay/js/audio-streamer.js",
    "/overlay/js/azure-client.js",
    "/overlay/js/cleanup.js",
    "/overlay/js/corrections.js",
    "/overlay/js/deepgram-client.js",
    "/overlay/js/dialog.js",
    "/overlay/js/engine-costs.js",
    "/overlay/js/gladia-client.js",
    "/overlay/js/granite-client.js",
    "/overlay/js/key-store.js",
    "/overlay/js/local-client.js",
    "/overlay/js/modulate-client.js",
    "/overlay/js/name-detect.js",
    "/overlay/js/native-audio.js",
    "/overlay/js/providers.js",
    "/overlay/js/soniox-client.js",
    "/overlay/js/speaker-palette.js",
    "/overlay/js/speechmatics-client.js",
    "/overlay/js/stored.js",
    "/overlay/js/stt-base.js",
    "/overlay/js/subtitle-captions.js",
    "/overlay/js/subtitle-context.js",
    "/overlay/js/subtitle-controls.js",
    "/overlay/js/subtitle-follow.js",
    "/overlay/js/subtitle-listen.js",
    "/overlay/js/subtitle-notices.js",
    "/overlay/js/subtitle-settings.js",
    "/overlay/js/subtitle-window.js",
    "/overlay/js/subtitle.js",
    "/overlay/js/vendor/azure-speech/LICENSE.txt",
    "/overlay/js/vendor/azure-speech/speech-sdk-1.52.0.min.js",
    "/overlay/js/voz-client.js",
    "/overlay/js/voz-live.js",
    "/panel-checks.js",
    "/panel-dialog.js",
    "/panel-engine-steps.js",
    "/panel-engines.js",
    "/panel-first-steps.js",
    "/panel-phones.js",
    "/panel-status.js",
    "/panel-text.js",
    "/panel-view.js",
    "/style.css",
    "/toast-icon.png",
    "/toast.html",
    "/toast.js",
    "/vendor/qrcode-generator-2.0.4.js",
    "/vendor/qrcode-generator-LICENSE.txt",
};

// Checks both directions: the packed set must equal the list exactly, so an extra or a missing
// file fails, and each listed file must load and match its source byte for byte.
TEST(UiAssets, TableHoldsExactlyTheProductFilesByteForByte) {
  std::set<std::string> packed;
  for (const auto& asset : assets::ui_assets()) packed.insert(std::string(asset.path));
  EXPECT_EQ(packed, kProductAssets);
  const fs::path ui = HARLOWMERE_UI_DIR;
  for (const auto& path : kProductAssets) {
    if (path.starts_with("/overlay/js/vendor/azure-speech/")) continue;  // from npm
    // load_asset must find the entry and yield its bytes; substr(1) drops the leading slash so the
    // path joins under the UI folder instead of replacing it as an absolute path would.
    auto file = platform::load_asset(assets::ui_assets(), path);
    ASSERT_TRUE(file.has_value()) << path;
    EXPECT_EQ(file->bytes, read_file(ui / path.substr(1))) << path;
  }
}

TEST(UiAssets, ContentTypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Each row pairs a path with its expected type: html, js and css get utf-8 text types, png gets
  // image/png, a txt file or a bare LICENSE gets plain text, and anything else, such as .bin,
  // falls back to application/octet-stream.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/overlay/js/subtitle.js", "text/javascript; charset=utf-8"},
      {"/overlay/css/subtitle.css", "text/css; charset=utf-8"},
      {"/toast-icon.png", "image/png"},
      {"/vendor/LICENSE", "text/plain; charset=utf-8"},
      {"/overlay/js/vendor/azure-speech/LICENSE.txt", "text/plain; charset=utf-8"},
      {"/model.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::content_type_for(c.path), c.type) << c.path;
  // A loaded asset must carry the same type that the lookup by path gives.
  auto page = platform::load_asset(assets::ui_assets(), "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
}

TEST(UiAssets, UnknownOrDamagedEntriesAreNotServed) {
  EXPECT_FALSE(platform::load_asset(assets::ui_assets(), "/missing.html").has_value());
  // Lookup is exact, so a path without its leading slash is not found.
  EXPECT_FALSE(platform::load_asset(assets::ui_assets(), "index.html").has_value());
  // An entry built by hand, with four stored bytes and a size of 4, is refused, so load_asset
  // checks an entry beyond finding its path.
  const platform::PackedAsset damaged[] = {
      {"/bad.txt", "text/plain", std::string_view("\x1b\x03\x00\x00", 4), 4, ""}};
  EXPECT_FALSE(platform::load_asset(damaged, "/bad.txt").has_value());
}

TEST(ContentSecurityPolicy, IsOneLineInTheFixedOrderWithOneHashPerScript) {
  // The fifth field is the asset's hash; only the js entries add script-src sources, in table
  // order, so the HTML entry's value never appears.
  const platform::PackedAsset table[] = {
      {"/index.html", "text/html; charset=utf-8", "", 0, "HTML"},
      {"/app.js", "text/javascript; charset=utf-8", "", 0, "AAAA"},
      {"/overlay/js/x.js", "text/javascript; charset=utf-8", "", 0, "BBBB"},
  };
  // One line with the directives in a fixed order; connect-src allows the IPC scheme, its
  // localhost host, any loopback port over http and ws, and any https or wss origin.
  EXPECT_EQ(app::content_security_policy(table),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; media-src 'self' blob:; connect-src "
            "harlowmere-ipc: http://harlowmere-ipc.localhost http://127.0.0.1:* ws://127.0.0.1:* "
            "https: wss:");
}

TEST(ContentSecurityPolicy, HashesAreTheDigestsOfTheEmbeddedScripts) {
  // Compares the hashes against digests that openssl computes from the source files, so a stale or
  // wrong hash in the generated context fails.
  const auto context = app::generate_context();
  const fs::path ui = HARLOWMERE_UI_DIR;
  int scripts = 0;
  for (const auto& path : kProductAssets) {
    // Only the product js files outside the speech SDK folder can be compared with the UI folder,
    // which gives 44.
    if (!path.ends_with(".js") || path.starts_with("/overlay/js/vendor/azure-speech/")) continue;
    ++scripts;
    const std::string source = "'sha256-" + sha256_base64_of(ui / path.substr(1)) + "'";
    EXPECT_NE(context.content_security_policy.find(source), std::string::npos) << path;
  }
  EXPECT_EQ(scripts, 44);
  // One hash per carried script, the speech SDK's included, and no other.
  std::size_t hashes = 0;
  // Counts each occurrence of the sha256 prefix by restarting the search one past each hit; 45 is
  // the 44 checked scripts plus the SDK's minified script, the only other js entry in the list.
  for (std::size_t at = 0;
       (at = context.content_security_policy.find("'sha256-", at)) != std::string::npos; ++at) {
    ++hashes;
  }
  EXPECT_EQ(hashes, 45u);
  // The policy uses hashes only, never nonces, and must stay on a single line.
  EXPECT_EQ(context.content_security_policy.find("nonce"), std::string::npos);
  EXPECT_EQ(context.content_security_policy.find('\n'), std::string::npos);
}

TEST(AppContext, CarriesTheProductValuesAndTheWindowIcon) {
  const auto context = app::generate_context();
  EXPECT_EQ(context.product_name, "Harlowmere Local");
  EXPECT_EQ(context.version, "0.1.0");
  EXPECT_EQ(context.identifier, "com.ostrovel.harlowmere");
  EXPECT_EQ(
      context.description,
      "Harlowmere for the Linux desktop: the local services and the speech engine in one tray app");
  // The window icon is the 128x128 PNG from the icon folder byte for byte, and the icon table
  // holds exactly three paths.
  EXPECT_EQ(context.window_icon_png, read_file(fs::path(HARLOWMERE_ICON_DIR) / "128x128.png"));
  std::set<std::string> icons;
  for (const auto& icon : context.icons) icons.insert(std::string(icon.path));
  EXPECT_EQ(icons, (std::set<std::string>{"/128x128.png", "/128x128@2x.png", "/32x32.png"}));
}

}  // namespace
