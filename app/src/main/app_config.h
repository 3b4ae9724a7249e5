#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/permissions.h"
#include "shell/window_shell.h"

namespace harlowmere::app {

inline constexpr std::string_view kProductName = "Harlowmere Local";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kBundleIdentifier = "com.ostrovel.harlowmere";

// The application's fixed configuration, handed to the window shell before
// its loop starts; immutable.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  // The windows the shell creates by itself: the setup panel, hidden.
  std::vector<platform::WindowSpec> windows;
  std::shared_ptr<const platform::PermissionSet> permissions;
};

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
