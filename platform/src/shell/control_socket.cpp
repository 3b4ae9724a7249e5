/*
 * Runs the headless shell's control socket. open wraps a LineSocket whose handler passes each
 * parsed request into handle. It also sets the shell's page observers, which broadcast every page
 * event and channel message to all clients, with the channel bytes in Base64. handle checks the
 * request's keys in a fixed order and takes the first that matches, so a request with both
 * "invoke" and "close" is an invoke. stop clears the observers before stopping the socket, and the
 * destructor calls stop.
 */
#include "shell/control_socket.h"

#include <cstdint>
#include <string>
#include <utility>

namespace harlowmere::platform {

using base::Result;

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each whole 3-byte group gives four characters. A remainder of one or two bytes is padded: "Ma"
  // gives v = 0x4D6100 and the output "TWE=".
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::unique_ptr<ControlSocket>> ControlSocket::open(HeadlessShell& shell,
                                                           const std::filesystem::path& path) {
  using R = Result<std::unique_ptr<ControlSocket>>;
  // The object exists before the socket so the handler can capture a raw pointer to it. The
  // pointer stays valid because the destructor stops the socket, which joins its threads, before
  // the object goes away.
  std::unique_ptr<ControlSocket> control(new ControlSocket(shell));
  ControlSocket* self = control.get();
  auto socket = LineSocket::open(
      path, "control socket",
      [self](const std::shared_ptr<LineSocket::Client>& client, const nlohmann::json& request,
             LineSocket::Reply reply) { self->handle(client, request, reply); });
  if (!socket) return R::failure(socket.error());
  control->socket_ = std::move(socket).value();
  LineSocket* lines = control->socket_.get();
  // The observers hold the LineSocket by raw pointer. stop resets them to null before it stops the
  // socket.
  shell.set_page_observer(
      [lines](const PageEvent& e) {
        lines->broadcast({{"event", e.event}, {"window", e.window}, {"payload", e.payload}});
      },
      [lines](const ChannelBytes& c) {
        lines->broadcast({{"channel", c.channel.id},
                          {"window", c.channel.window},
                          {"bytes", base64_encode(c.bytes)}});
      });
  return R(std::move(control));
}

ControlSocket::~ControlSocket() { stop(); }

void ControlSocket::stop() {
  // stopped_ makes a repeat call do nothing, including the destructor's call after an explicit
  // stop.
  if (stopped_ || !socket_) return;
  stopped_ = true;
  shell_.set_page_observer(nullptr, nullptr);
  socket_->stop();
}

void ControlSocket::handle(const std::shared_ptr<LineSocket::Client>& client,
                           const nlohmann::json& request, const LineSocket::Reply& reply) {
  // A missing id is echoed as null, so every answer carries an id key.
  nlohmann::json id = request.value("id", nlohmann::json());
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (request.contains("invoke")) {
    auto command = text_of("invoke");
    auto window = text_of("window");
    if (!command || !window) {
      reply.send({{"id", id}, {"error", "An invoke needs \"invoke\" and \"window\" as texts."}});
      return;
    }
    // args is passed on as given, whatever its JSON type; only a missing args becomes an empty
    // object.
    nlohmann::json args = request.contains("args") ? request.at("args") : nlohmann::json::object();
    // Each connection takes its own turns at the dispatcher: a client that
    // sends a burst of calls does not hold up another's answer.
    std::string caller =
        "control socket client " + std::to_string(reinterpret_cast<std::uintptr_t>(client.get()));
    // The caller name is built from the client object's address, so it differs between connections
    // open at the same time. The last callback lets the shell ask whether the reply is still
    // wanted.
    shell_.invoke_from_page(
        *window, *command, std::move(args),
        [reply, id](IpcAnswer answer) {
          if (answer) {
            reply.send({{"id", id}, {"ok", answer.value()}});
          } else {
            reply.send({{"id", id}, {"error", answer.error()}});
          }
        },
        std::move(caller), [reply] { return reply.wanted(); });
  } else if (request.contains("state")) {
    nlohmann::json windows = nlohmann::json::array();
    for (const auto& w : shell_.windows()) {
      windows.push_back(
          {{"label", w.label}, {"title", w.title}, {"visible", w.visible}, {"focused", w.focused}});
    }
    // tray stays JSON null when the shell has no tray. An item's checked and accelerator keys are
    // left out when unset or empty, not sent as null.
    nlohmann::json tray = nullptr;
    if (auto t = shell_.tray()) {
      nlohmann::json menu = nlohmann::json::array();
      for (const auto& item : t->menu) {
        nlohmann::json entry = {{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}};
        if (item.checked) entry["checked"] = *item.checked;
        if (!item.accelerator.empty()) entry["accelerator"] = item.accelerator;
        menu.push_back(std::move(entry));
      }
      tray = {{"id", t->id}, {"tooltip", t->tooltip}, {"title", t->title}, {"menu", menu}};
    }
    reply.send(
        {{"id", id}, {"windows", windows}, {"tray", tray}, {"shortcuts", shell_.shortcuts()}});
  } else if (auto label = text_of("close")) {
    // The ok answer is sent as soon as request_close returns; it carries no result of the close.
    shell_.request_close(*label);
    reply.send({{"id", id}, {"ok", nullptr}});
  } else if (request.contains("reopen")) {
    shell_.request_reopen();
    reply.send({{"id", id}, {"ok", nullptr}});
  } else if (auto label = text_of("open")) {
    // A window without a page, hidden: it receives what that window's page
    // would (events, channel bytes) for windows a test cannot open otherwise.
    WindowSpec spec;
    spec.label = *label;
    spec.visible = false;
    spec.focused = false;
    auto created = shell_.create_window(spec);
    if (created) {
      reply.send({{"id", id}, {"ok", nullptr}});
    } else {
      reply.send({{"id", id}, {"error", created.error()}});
    }
  } else if (auto item = text_of("click")) {
    shell_.click_menu_item(*item);
    reply.send({{"id", id}, {"ok", nullptr}});
  } else if (auto accelerator = text_of("press")) {
    shell_.press_shortcut(*accelerator);
    reply.send({{"id", id}, {"ok", nullptr}});
  } else if (auto host = request.find("tray_host"); host != request.end() && host->is_boolean()) {
    shell_.set_tray_host(host->get<bool>());
    reply.send({{"id", id}, {"ok", nullptr}});
  } else {
    reply.send({{"id", id},
                {"error",
                 "Unknown request: use invoke, state, close, reopen, open, click, press or "
                 "tray_host."}});
  }
}

}  // namespace harlowmere::platform
