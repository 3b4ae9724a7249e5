#include "startup/desktop_action.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "startup/single_instance.h"
#include "tray/tray_menu.h"
#include "windows/toast_window.h"

namespace harlowmere::app {

namespace {

constexpr std::string_view kActionFlag = "--action=";
constexpr std::size_t kShownBytes = 40;

struct ActionRow {
  DesktopAction action;
  std::string_view name;
  // What the launcher shows in the application's menu.
  std::string_view label;
};

constexpr ActionRow kActions[] = {
    {DesktopAction::setup, "setup", "Setup and checks"},
    {DesktopAction::subtitles, "subtitles", "Subtitles on screen"},
    {DesktopAction::lan, "lan", "Let phones on my network follow"},
    {DesktopAction::quit, "quit", "Quit"},
};

// Whatever a caller passed, as a person can read it on one line: printable
// ASCII kept, every other byte as \xNN, cut after a few dozen bytes.
std::string shown(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kShownBytes; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > kShownBytes) out += "...";
  return out;
}

base::Result<std::optional<DesktopAction>> refuse(std::string sentence) {
  return base::Result<std::optional<DesktopAction>>::failure(std::move(sentence));
}

}  // namespace

std::string_view desktop_action_name(DesktopAction action) {
  for (const auto& row : kActions) {
    if (row.action == action) return row.name;
  }
  return {};
}

std::optional<DesktopAction> parse_desktop_action(std::string_view name) {
  for (const auto& row : kActions) {
    if (row.name == name) return row.action;
  }
  return std::nullopt;
}

base::Result<std::optional<DesktopAction>> parse_command_line(
    const std::vector<std::string>& arguments) {
  constexpr std::string_view kUse =
      "Start harlowmere with no argument, or with one of --action=setup, --action=subtitles, "
      "--action=lan and --action=quit.";
  if (arguments.empty()) return std::optional<DesktopAction>();
  if (arguments.size() > 1) {
    return refuse(fmt::format("harlowmere takes at most one argument. {}", kUse));
  }
  const std::string& given = arguments.front();
  if (!given.starts_with(kActionFlag)) {
    return refuse(
        fmt::format("harlowmere does not know the argument \"{}\". {}", shown(given), kUse));
  }
  const std::string_view name = std::string_view(given).substr(kActionFlag.size());
  auto action = parse_desktop_action(name);
  if (!action) {
    return refuse(fmt::format("Harlowmere Local has no action \"{}\". {}", shown(name), kUse));
  }
  return std::optional<DesktopAction>(*action);
}

std::vector<platform::DesktopActionSpec> desktop_action_specs() {
  std::vector<platform::DesktopActionSpec> specs;
  for (const auto& row : kActions) {
    specs.push_back({std::string(row.name), std::string(row.label),
                     std::string(kActionFlag) + std::string(row.name)});
  }
  return specs;
}

bool copy_may_run_on(const std::filesystem::path& data_folder) {
  base::UniqueFd lock(
      ::open((data_folder / "instance.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (lock.valid()) {
    int locked;
    do {
      locked = ::flock(lock.get(), LOCK_SH | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    // Ours for a moment: nobody holds it. Closing the file lets it go.
    if (locked != 0) return true;
  } else if (errno != ENOENT) {
    return true;  // unreadable: the claim finds out
  }
  // A copy whose folder could not be locked still listens on its socket.
  const std::string name = instance_socket_name(::getuid(), data_folder);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // Never blocking: a listener that takes no connection fills its queue, and
  // a blocking connect to it would wait for ever. A full queue is someone
  // there; the claim then gives up on it within its bound.
  base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
         errno == EAGAIN;
}

void on_desktop_action(const AppHandle& app, DesktopAction action) {
  const std::string id(desktop_action_name(action));
  if (action == DesktopAction::lan) {
    // The menu turns a check item's mark before its handler reads it.
    if (auto tray = app.shell->tray()) {
      for (auto& item : tray->menu) {
        if (item.id == id && item.checked) item.checked = !*item.checked;
      }
      (void)app.shell->set_tray(*tray);
    }
  }
  on_menu_event(app, id);
  // The menu shows its mark; the launcher has nothing, so the toast says
  // what changed, with the address phones use.
  if (action == DesktopAction::lan) tell_lan_in_toast(app);
}

}  // namespace harlowmere::app
