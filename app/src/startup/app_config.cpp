#include "startup/app_config.h"

#include <chrono>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/embedded_files.h"
#include "startup/embedded_assets.h"

namespace harlowmere::embedded {
std::span<const base::EmbeddedFile> window_grants();
}

namespace harlowmere::app {

using platform::Capability;
using platform::Permission;
using platform::PermissionSet;
using platform::WindowSpec;

namespace {

// Long enough that closing and reopening setup in one go finds it as it was.
constexpr std::chrono::seconds kPanelPageReleasedAfter{30};

}  // namespace

const std::vector<WindowGrant>& window_grants() {
  // One table for the shell and for the page tests' stand-in bridge, so the
  // two cannot drift apart. It is carried in the program and checked by the
  // tests, so reading it cannot fail in a build that passed them.
  static const std::vector<WindowGrant> grants = [] {
    const auto text = base::find_embedded(embedded::window_grants(), "window_grants.json");
    if (!text) throw std::runtime_error("the embedded window grants are missing");
    const auto table = nlohmann::json::parse(*text);
    std::vector<WindowGrant> out;
    for (const auto& [window, grant] : table.items()) {
      out.push_back({window, grant.at("commands").get<std::vector<std::string>>(),
                     grant.at("operations").get<std::vector<std::string>>()});
    }
    return out;
  }();
  return grants;
}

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
  auto icon = platform::load_asset(context.icons, "/128x128.png");
  if (!icon) throw std::runtime_error("the embedded 128x128 icon cannot be read");
  context.window_icon_png = std::move(icon->bytes);

  WindowSpec panel;
  panel.label = "panel";
  panel.page = "index.html";
  panel.title = "Harlowmere Local: setup and checks";
  panel.width = 760;
  panel.height = 760;
  panel.min_width = kPanelMinWidth;
  panel.min_height = kPanelMinHeight;
  panel.centred = true;
  panel.visible = false;
  // Setup is opened now and then and holds nothing it cannot ask for again:
  // a panel closed for a while gives its web process back. The overlay (hidden
  // by a shortcut while it keeps captioning) and the toast keep theirs.
  panel.release_hidden_page_after = kPanelPageReleasedAfter;
  context.windows.push_back(panel);

  // Every granted command has an allow and a deny permission; windows are
  // granted allow permissions only.
  std::vector<Permission> permissions;
  std::vector<Capability> capabilities;
  for (const auto& grant : window_grants()) {
    Capability capability{grant.window, {}, grant.operations};
    for (const auto& command : grant.commands) {
      const std::string kebab = platform::kebab_case(command);
      permissions.push_back({"allow-" + kebab, command, true});
      permissions.push_back({"deny-" + kebab, command, false});
      capability.permissions.push_back("allow-" + kebab);
    }
    capabilities.push_back(std::move(capability));
  }
  context.permissions =
      std::make_shared<const PermissionSet>(std::move(permissions), std::move(capabilities));
  return context;
}

}  // namespace harlowmere::app
