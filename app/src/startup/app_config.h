#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/permissions.h"
#include "shell/window_shell.h"

namespace harlowmere::app {

inline constexpr std::string_view kProductName = "Harlowmere Local";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kBundleIdentifier = "com.ostrovel.harlowmere";
inline constexpr std::string_view kDescription =
    "Harlowmere for the Linux desktop: the local services and the speech engine in one tray app";

// The setup panel cannot be made smaller than this, in points.
inline constexpr double kPanelMinWidth = 560;
inline constexpr double kPanelMinHeight = 480;

// The application's fixed configuration, handed to the window shell before
// its loop starts; immutable.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  // The windows the shell creates by itself: the setup panel, hidden.
  std::vector<platform::WindowSpec> windows;
  std::shared_ptr<const platform::PermissionSet> permissions;
  std::string description;
  // The Content-Security-Policy of every served page, in one line.
  std::string content_security_policy;
  // Every file under ui/, compressed, keyed "/path".
  std::span<const platform::PackedAsset> assets;
  // The bundle icons, keyed "/32x32.png", "/128x128.png", "/128x128@2x.png".
  std::span<const platform::PackedAsset> icons;
  // PNG bytes of the 128x128 icon: the default window icon.
  std::string window_icon_png;
};

// The policy for pages served from `assets`: the fixed directives with one
// SHA-256 hash source per embedded script file added to script-src.
std::string content_security_policy(std::span<const platform::PackedAsset> assets);

// Which commands each window may invoke, as granted (label, commands).
struct WindowGrant {
  std::string window;
  std::vector<std::string> commands;
  std::vector<std::string> operations;
};
const std::vector<WindowGrant>& window_grants();

// The configuration; cannot fail with these fixed values.
AppContext generate_context();

}  // namespace harlowmere::app
