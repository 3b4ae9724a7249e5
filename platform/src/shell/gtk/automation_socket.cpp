/*
 * Opens the GTK shell's automation socket. Each request line must carry "window" and "script" as
 * texts, which go to the shell's run_script. The result comes back as ok or error under the
 * request's id. The handler captures the shell by reference, so the shell must outlive the socket.
 */
#include "shell/gtk/automation_socket.h"

#include <string>
#include <utility>

namespace harlowmere::platform {

base::Result<std::unique_ptr<AutomationSocket>> AutomationSocket::open(
    GtkShell& shell, const std::filesystem::path& path) {
  using R = base::Result<std::unique_ptr<AutomationSocket>>;
  auto socket = LineSocket::open(
      path, "automation socket",
      [&shell](const std::shared_ptr<LineSocket::Client>&, const nlohmann::json& request,
               LineSocket::Reply reply) {
        // A missing id is answered with id null.
        nlohmann::json id = request.value("id", nlohmann::json());
        auto window = request.find("window");
        auto script = request.find("script");
        if (window == request.end() || !window->is_string() || script == request.end() ||
            !script->is_string()) {
          reply.send(
              {{"id", id}, {"error", "A request needs \"window\" and \"script\" as texts."}});
          return;
        }
        // reply is copied into both callbacks, so it stays usable after this handler returns. The
        // second callback lets run_script ask whether an answer is still wanted.
        shell.run_script(
            window->get<std::string>(), script->get<std::string>(),
            [reply, id](base::Result<nlohmann::json> result) {
              if (result) {
                reply.send({{"id", id}, {"ok", std::move(result).value()}});
              } else {
                reply.send({{"id", id}, {"error", result.error()}});
              }
            },
            [reply] { return reply.wanted(); });
      });
  if (!socket) return R::failure(socket.error());
  return R(std::unique_ptr<AutomationSocket>(new AutomationSocket(std::move(socket).value())));
}

}  // namespace harlowmere::platform
