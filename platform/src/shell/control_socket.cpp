#include "shell/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace harlowmere::platform {

using base::Result;

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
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

struct ControlSocket::Client {
  explicit Client(int fd) : fd(fd) {}
  ~Client() { ::close(fd); }
  // Writes one line; a client that went away is skipped.
  void write_line(const nlohmann::json& message) {
    std::string line = message.dump() + "\n";
    std::lock_guard lock(write_mutex);
    if (closed) return;
    std::size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed = true;
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  const int fd;
  std::mutex write_mutex;
  bool closed = false;
  std::atomic<bool> ended{false};
};

Result<std::unique_ptr<ControlSocket>> ControlSocket::open(HeadlessShell& shell,
                                                           const std::filesystem::path& path) {
  using R = Result<std::unique_ptr<ControlSocket>>;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (name.empty() || name.size() >= sizeof(address.sun_path)) {
    return R::failure("The control socket path " + name + " is too long for a Unix socket.");
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  struct stat existing {};
  if (::lstat(name.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(name.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return R::failure(std::string("Could not open the control socket: ") + strerror(errno));
  auto fail = [&](const char* what) {
    std::string sentence = std::string("Could not ") + what + " the control socket at " + name +
                           ": " + strerror(errno);
    ::close(fd);
    return R::failure(sentence);
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return fail("bind");
  }
  // Nobody can connect before listen(), so the mode is in place before the
  // first connection.
  if (::chmod(name.c_str(), 0600) != 0) return fail("protect");
  if (::listen(fd, 16) != 0) return fail("listen on");
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return fail("prepare");
  std::unique_ptr<ControlSocket> socket(new ControlSocket(shell, path, fd, wake));
  ControlSocket* self = socket.get();
  shell.set_page_observer(
      [self](const PageEvent& e) {
        self->broadcast({{"event", e.event}, {"window", e.window}, {"payload", e.payload}});
      },
      [self](const ChannelBytes& c) {
        self->broadcast({{"channel", c.channel.id},
                         {"window", c.channel.window},
                         {"bytes", base64_encode(c.bytes)}});
      });
  self->accept_thread_ = std::thread([self] { self->accept_loop(); });
  return R(std::move(socket));
}

ControlSocket::ControlSocket(HeadlessShell& shell, std::filesystem::path path, int listener,
                             int wake_fd)
    : shell_(shell), path_(std::move(path)), listener_(listener), wake_fd_(wake_fd) {}

ControlSocket::~ControlSocket() { stop(); }

void ControlSocket::stop() {
  if (stopped_.exchange(true)) return;
  shell_.set_page_observer(nullptr, nullptr);
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::pair<std::shared_ptr<Client>, std::thread>> clients;
  {
    std::lock_guard lock(clients_mutex_);
    clients.swap(clients_);
  }
  for (auto& [client, thread] : clients) ::shutdown(client->fd, SHUT_RDWR);
  for (auto& [client, thread] : clients) thread.join();
  ::close(listener_);
  ::close(wake_fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void ControlSocket::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto client = std::make_shared<Client>(fd);
    std::lock_guard lock(clients_mutex_);
    // Join the threads of clients that left, so a long test run does not pile
    // them up.
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->first->ended) {
        it->second.join();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    clients_.emplace_back(client, std::thread([this, client] { serve(client); }));
  }
}

void ControlSocket::serve(const std::shared_ptr<Client>& client) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(client->fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!line.empty()) handle_line(client, line);
    }
  }
  client->ended = true;
}

void ControlSocket::handle_line(const std::shared_ptr<Client>& client, const std::string& line) {
  auto request = nlohmann::json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    client->write_line({{"id", nullptr}, {"error", "Each line must be one JSON object."}});
    return;
  }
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
      client->write_line(
          {{"id", id}, {"error", "An invoke needs \"invoke\" and \"window\" as texts."}});
      return;
    }
    nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
    shell_.invoke_from_page(*window, *command, std::move(args), [client, id](IpcAnswer answer) {
      if (answer) {
        client->write_line({{"id", id}, {"ok", answer.value()}});
      } else {
        client->write_line({{"id", id}, {"error", answer.error()}});
      }
    });
  } else if (request.contains("state")) {
    nlohmann::json windows = nlohmann::json::array();
    for (const auto& w : shell_.windows()) {
      windows.push_back(
          {{"label", w.label}, {"title", w.title}, {"visible", w.visible}, {"focused", w.focused}});
    }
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
    client->write_line(
        {{"id", id}, {"windows", windows}, {"tray", tray}, {"shortcuts", shell_.shortcuts()}});
  } else if (auto label = text_of("close")) {
    shell_.request_close(*label);
    client->write_line({{"id", id}, {"ok", nullptr}});
  } else if (request.contains("reopen")) {
    shell_.request_reopen();
    client->write_line({{"id", id}, {"ok", nullptr}});
  } else if (auto label = text_of("open")) {
    // A window without a page, hidden: it receives what that window's page
    // would (events, channel bytes) for windows a test cannot open otherwise.
    WindowSpec spec;
    spec.label = *label;
    spec.visible = false;
    spec.focused = false;
    auto created = shell_.create_window(spec);
    if (created) {
      client->write_line({{"id", id}, {"ok", nullptr}});
    } else {
      client->write_line({{"id", id}, {"error", created.error()}});
    }
  } else if (auto item = text_of("click")) {
    shell_.click_menu_item(*item);
    client->write_line({{"id", id}, {"ok", nullptr}});
  } else if (auto accelerator = text_of("press")) {
    shell_.press_shortcut(*accelerator);
    client->write_line({{"id", id}, {"ok", nullptr}});
  } else {
    client->write_line(
        {{"id", id},
         {"error", "Unknown request: use invoke, state, close, reopen, open, click or press."}});
  }
}

void ControlSocket::broadcast(const nlohmann::json& message) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(clients_mutex_);
    for (const auto& [client, _] : clients_) clients.push_back(client);
  }
  for (const auto& client : clients) client->write_line(message);
}

}  // namespace harlowmere::platform
