/*
 * Builds the fixed context the window shell starts with: product identity, embedded UI assets and
 * icons, a content security policy, the hidden setup panel, and the permission set. window_grants
 * lists, for each window label, the commands and page-bridge operations it may use.
 * generate_context turns every granted command into an allow and a deny permission, and gives each
 * window a capability that holds only the allow ones. The policy pins each embedded script by its
 * SHA-256 hash.
 */
#include "main/app_config.h"

#include <set>
#include <stdexcept>

#include "main/embedded_assets.h"

namespace harlowmere::app {

using platform::Capability;
using platform::Permission;
using platform::PermissionSet;
using platform::WindowSpec;

namespace {

// The page bridge's operations, by the names of hmShell.
const std::vector<std::string> kEventOperations = {"event.emit", "event.emitTo", "event.listen",
                                                   "event.unlisten"};
const std::vector<std::string> kWindowReads = {"window.scaleFactor", "window.innerSize",
                                               "window.outerPosition", "window.currentMonitor"};

// Concatenates the lists in the given order and keeps duplicates; it composes each window's
// operations from the shared groups above.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

// Built once on the first call as a function-local static and returned by reference, so every
// caller shares one list. The panel gets the setup and engine commands plus window.hide, the
// overlay gets capture, room and window size, position and drag operations, and the toast gets one
// command with only the event operations.
const std::vector<WindowGrant>& window_grants() {
  static const std::vector<WindowGrant> grants = {
      {"panel",
       {"engine_log",
        "engine_selftest",
        "install_engine",
        "install_phonon",
        "install_vibevoice",
        "install_voz",
        "mcp_info",
        "ollama_check",
        "open_in_browser",
        "phone_test",
        "phone_viewers",
        "phonon_log",
        "phonon_selftest",
        "probe_others",
        "quit",
        "remove_engine",
        "remove_phonon",
        "remove_vibevoice",
        "remove_voz",
        "reveal_engine",
        "reveal_glossary",
        "reveal_phonon",
        "reveal_vibevoice",
        "reveal_voz",
        "set_lan",
        "set_login_item",
        "start_engine",
        "start_phonon",
        "start_vibevoice",
        "start_voz",
        "status",
        "stop_engine",
        "stop_phonon",
        "stop_vibevoice",
        "stop_voz",
        "vibevoice_log",
        "vibevoice_selftest",
        "voz_log",
        "voz_selftest"},
       joined({kEventOperations, kWindowReads, {"window.hide"}})},
      {"overlay",
       {"audio_capture_supported", "list_audio_apps", "start_audio_capture", "stop_audio_capture",
        "set_click_through", "overlay_close", "overlay_engine", "overlay_listening",
        "overlay_rooms"},
       joined({kEventOperations,
               kWindowReads,
               {"window.setSize", "window.setPosition", "window.startDragging",
                "window.startResizeDragging"}})},
      {"toast", {"toast_open"}, kEventOperations},
  };
  return grants;
}

// Each asset whose path ends in ".js" adds one hash source, so pages may run only the embedded
// scripts; e.g. two scripts give "script-src 'self' 'sha256-A' 'sha256-B'". Styles may be inline,
// images data: URLs and media blob: URLs.
std::string content_security_policy(std::span<const platform::PackedAsset> assets) {
  std::string scripts = "script-src 'self'";
  for (const auto& asset : assets) {
    if (asset.path.ends_with(".js")) {
      scripts += " 'sha256-" + std::string(asset.sha256_base64) + "'";
    }
  }
  // The two IPC sources stand for the shell's IPC endpoints; this shell's
  // bridge uses script messages, which the policy does not govern.
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; media-src 'self' blob:; "
         "connect-src harlowmere-ipc: http://harlowmere-ipc.localhost http://127.0.0.1:* "
         "ws://127.0.0.1:* https: wss:";
}

AppContext generate_context() {
  AppContext context;
  context.product_name = kProductName;
  context.version = kVersion;
  context.identifier = kBundleIdentifier;
  context.description = kDescription;
  context.assets = assets::ui_assets();
  context.icons = assets::app_icons();
  context.content_security_policy = content_security_policy(context.assets);
  // The window icon is required: a missing or unreadable 128x128 entry throws runtime_error out of
  // generate_context.
  auto icon = platform::load_asset(context.icons, "/128x128.png");
  if (!icon) throw std::runtime_error("the embedded 128x128 icon cannot be read");
  context.window_icon_png = std::move(icon->bytes);

  // The panel is created hidden and centred at 760x760 with a 560x480 minimum; show_panel in
  // shell_app makes it visible.
  WindowSpec panel;
  panel.label = "panel";
  panel.page = "index.html";
  panel.title = "Harlowmere Local: setup and checks";
  panel.width = 760;
  panel.height = 760;
  panel.min_width = 560;
  panel.min_height = 480;
  panel.centred = true;
  panel.visible = false;
  context.windows.push_back(panel);

  // Every granted command has an allow and a deny permission; windows are
  // granted allow permissions only.
  std::vector<Permission> permissions;
  std::vector<Capability> capabilities;
  for (const auto& grant : window_grants()) {
    // The capability starts with the window's label, no permissions and the grant's operations;
    // the loop below appends one allow identifier per command.
    Capability capability{grant.window, {}, grant.operations};
    for (const auto& command : grant.commands) {
      // Both identifiers come from the kebab-case form of the command name, prefixed "allow-" or
      // "deny-", and each permission records the command and whether it allows it.
      const std::string kebab = platform::kebab_case(command);
      permissions.push_back({"allow-" + kebab, command, true});
      permissions.push_back({"deny-" + kebab, command, false});
      capability.permissions.push_back("allow-" + kebab);
    }
    capabilities.push_back(std::move(capability));
  }
  // The set is shared as const, so every holder sees the same permissions, and none can change
  // them.
  context.permissions =
      std::make_shared<const PermissionSet>(std::move(permissions), std::move(capabilities));
  return context;
}

}  // namespace harlowmere::app
