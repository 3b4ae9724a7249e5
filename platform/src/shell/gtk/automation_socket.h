#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/line_socket.h"

namespace harlowmere::platform {

// The GTK shell's automation entry for end-to-end tests, the way a browser's
// remote automation lets a test read and drive its pages: a Unix socket (mode
// 0600) speaking one JSON object per line.
//   {"id":1,"window":"panel","script":"return document.title"}
//       -> {"id":1,"ok":<the value, JSON>} or {"id":1,"error":"<sentence>"}
// The script is the body of an async function run in that window's page; a
// returned promise is awaited. The program opens it only when a test asks for
// it: whoever can connect can run any script in the pages.
class AutomationSocket {
 public:
  static base::Result<std::unique_ptr<AutomationSocket>> open(GtkShell& shell,
                                                              const std::filesystem::path& path);
  // Stops the socket and joins its threads; idempotent.
  void stop() { socket_->stop(); }

 private:
  explicit AutomationSocket(std::unique_ptr<LineSocket> socket) : socket_(std::move(socket)) {}
  std::unique_ptr<LineSocket> socket_;
};

}  // namespace harlowmere::platform
