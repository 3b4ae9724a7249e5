#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/headless_shell.h"
#include "shell/line_socket.h"

namespace harlowmere::platform {

// The headless shell's test entry: a Unix socket (mode 0600) that speaks one
// JSON object per line. Requests, each with an "id" that the answer repeats:
//   {"id":1,"window":"panel","invoke":"status","args":{}}
//       -> {"id":1,"ok":<answer>} or {"id":1,"error":"<sentence>"}
//       (the same permission check, argument reader and dispatcher as that
//       window's page)
//   {"id":2,"state":true}  -> {"id":2,"windows":[{label,title,visible,focused}],
//                               "tray":<tray or null>,"shortcuts":[...]}
//   {"id":3,"close":"panel"} -> a close request; {"id":3,"ok":null}
//   {"id":4,"reopen":true}   -> a reopen request; {"id":4,"ok":null}
//   {"id":5,"tray_host":false} -> a tray host goes away (true: one comes);
//                               {"id":5,"ok":null}
// Pushed to every client: {"event","window","payload"} for each event a page
// receives and {"channel","window","bytes"} (Base64) for channel messages.
// Only for tests and scripts: the program opens it only when asked to.
class ControlSocket {
 public:
  // Listens on `path`; a stale socket left there is replaced, any other file
  // is not. Sets the shell's page observer.
  static base::Result<std::unique_ptr<ControlSocket>> open(HeadlessShell& shell,
                                                           const std::filesystem::path& path);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Closes the listener and every connection and joins their threads; the
  // socket file is removed. Idempotent.
  void stop();

 private:
  explicit ControlSocket(HeadlessShell& shell) : shell_(shell) {}
  void handle(const std::shared_ptr<LineSocket::Client>& client, const nlohmann::json& request,
              const LineSocket::Reply& reply);

  HeadlessShell& shell_;
  std::unique_ptr<LineSocket> socket_;
  bool stopped_ = false;
};

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace harlowmere::platform
