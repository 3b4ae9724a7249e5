/*
 * Implements the panel commands that reach outside the app: the login item, opening the site or
 * one of its pages, showing the glossary file, and reporting where the MCP server program is. Each
 * body reads its already-checked argument and calls one platform or core helper. It then answers
 * null, or a failure carrying that helper's error text.
 */
#include "commands/desktop_commands.h"

#include <sys/stat.h>

#include "app/data_dir.h"
#include "app/services.h"
#include "app/services_config.h"
#include "commands/open_site.h"
#include "glossary/glossary.h"
#include "login/login_item.h"
#include "startup/app_config.h"

namespace harlowmere::app {

using platform::IpcAnswer;
using platform::IpcCall;

namespace {

namespace fs = std::filesystem;

const nlohmann::json kNull = nullptr;

IpcAnswer set_login_item_body(const AppHandle& app, const IpcCall& call) {
  const bool on = call.args().at("on").get<bool>();
  platform::LoginItemSpec spec{std::string(kBundleIdentifier), std::string(kProductName), {}};
  // Turning the login item off passes the spec with an empty executable, and needs neither the
  // home folder nor the executable path.
  if (on) {
    // Checked first so that a missing home folder is the answer whatever else fails.
    if (!platform::home_folder(*app.env)) {
      return IpcAnswer::failure(std::string(platform::kLoginItemNeedsHome));
    }
    auto executable = app.executable();
    if (!executable) return IpcAnswer::failure(executable.error());
    spec.executable = std::move(executable).value();
  }
  if (auto done = platform::set_login_item(on, spec, *app.env); !done) {
    return IpcAnswer::failure(done.error());
  }
  return kNull;
}

IpcAnswer open_in_browser_body(const AppHandle& app, const IpcCall& call) {
  const std::string path = call.args().at("path").get<std::string>();
  const std::string& site = app.backend->site;
  // An empty path opens the site itself, through a browser web app that records the same address
  // when one exists.
  if (path.empty()) {
    if (auto opened = open_site(site, *app.env, app.open); !opened) {
      return IpcAnswer::failure(opened.error());
    }
    return kNull;
  }
  // Only these two page names are accepted. They are appended to the site address unchanged.
  if (path != "check.html" && path != "index.html") {
    return IpcAnswer::failure(std::string(kNotAnAddress));
  }
  if (auto opened = app.open(site + path); !opened) return IpcAnswer::failure(opened.error());
  return kNull;
}

// The file the services read: theirs while they run, else the one they
// would read.
fs::path glossary_file(const AppHandle& app) {
  // The glossary is looked up in this order: the running services' file, then
  // HARLOWMERE_GLOSSARY_FILE, then the default configuration's file.
  if (auto handle = app.backend->services.services.get()) return handle->state().glossary->file();
  if (auto file = app.env->get("HARLOWMERE_GLOSSARY_FILE")) return *file;
  return core::default_services_config(*app.env).glossary_file;
}

// The file itself, in the desktop's program for it. One removed since the
// services started is made again from the template first, as they would.
IpcAnswer reveal_glossary_body(const AppHandle& app, const IpcCall&) {
  const fs::path file = glossary_file(app);
  core::write_glossary_template_if_missing(file);
  if (auto opened = app.open(file.string()); !opened) return IpcAnswer::failure(opened.error());
  return kNull;
}

IpcAnswer mcp_info_body(const AppHandle& app, const IpcCall&) {
  nlohmann::json path = nullptr;
  // path stays null unless a file named harlowmere-mcp exists beside the executable. stat only
  // checks that the file exists, not that it can run.
  if (auto executable = app.executable(); executable && executable.value().has_parent_path()) {
    const fs::path server = executable.value().parent_path() / "harlowmere-mcp";
    struct stat info {};
    if (::stat(server.c_str(), &info) == 0) path = server.string();
  }
  return nlohmann::json{{"path", path}, {"folderHint", core::data_dir(*app.env).string()}};
}

}  // namespace

std::map<std::string, CommandBody> desktop_command_bodies() {
  return {
      {"set_login_item", set_login_item_body},
      {"open_in_browser", open_in_browser_body},
      {"reveal_glossary", reveal_glossary_body},
      {"mcp_info", mcp_info_body},
  };
}

}  // namespace harlowmere::app
