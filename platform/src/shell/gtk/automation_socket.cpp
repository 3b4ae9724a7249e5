#include "shell/gtk/automation_socket.h"

#include <string>
#include <utility>

namespace harlowmere::platform {

base::Result<std::unique_ptr<AutomationSocket>> AutomationSocket::open(
    GtkShell& shell, const std::filesystem::path& path) {
  using R = base::Result<std::unique_ptr<AutomationSocket>>;
  auto socket = LineSocket::open(
      path, "automation socket",
      [&shell](const std::shared_ptr<LineSocket::Client>& client, const nlohmann::json& request) {
        nlohmann::json id = request.value("id", nlohmann::json());
        auto window = request.find("window");
        auto script = request.find("script");
        if (window == request.end() || !window->is_string() || script == request.end() ||
            !script->is_string()) {
          client->write_line(
              {{"id", id}, {"error", "A request needs \"window\" and \"script\" as texts."}});
          return;
        }
        shell.run_script(window->get<std::string>(), script->get<std::string>(),
                         [client, id](base::Result<nlohmann::json> result) {
                           if (result) {
                             client->write_line({{"id", id}, {"ok", std::move(result).value()}});
                           } else {
                             client->write_line({{"id", id}, {"error", result.error()}});
                           }
                         });
      });
  if (!socket) return R::failure(socket.error());
  return R(std::unique_ptr<AutomationSocket>(new AutomationSocket(std::move(socket).value())));
}

}  // namespace harlowmere::platform
