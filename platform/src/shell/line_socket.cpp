#include "shell/line_socket.h"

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

LineSocket::Client::~Client() { ::close(fd_); }

void LineSocket::Client::write_line(const nlohmann::json& message) {
  // Invalid UTF-8 from outside (a file name, a tool's output) is replaced,
  // never a reason to throw.
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(write_mutex_);
  if (closed_) return;
  std::size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

Result<std::unique_ptr<LineSocket>> LineSocket::open(const std::filesystem::path& path,
                                                     const std::string& name, Handler handler) {
  using R = Result<std::unique_ptr<LineSocket>>;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string where = path.string();
  if (where.empty() || where.size() >= sizeof(address.sun_path)) {
    return R::failure("The " + name + " path " + where + " is too long for a Unix socket.");
  }
  std::memcpy(address.sun_path, where.data(), where.size());
  struct stat existing {};
  if (::lstat(where.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
    ::unlink(where.c_str());
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return R::failure("Could not open the " + name + ": " + strerror(errno));
  auto fail = [&](const char* what) {
    std::string sentence =
        std::string("Could not ") + what + " the " + name + " at " + where + ": " + strerror(errno);
    ::close(fd);
    return R::failure(sentence);
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return fail("bind");
  }
  // Nobody can connect before listen(), so the mode is in place before the
  // first connection.
  if (::chmod(where.c_str(), 0600) != 0) return fail("protect");
  if (::listen(fd, 16) != 0) return fail("listen on");
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return fail("prepare");
  std::unique_ptr<LineSocket> socket(new LineSocket(path, fd, wake, std::move(handler)));
  LineSocket* self = socket.get();
  self->accept_thread_ = std::thread([self] { self->accept_loop(); });
  return R(std::move(socket));
}

LineSocket::LineSocket(std::filesystem::path path, int listener, int wake_fd, Handler handler)
    : path_(std::move(path)),
      listener_(listener),
      wake_fd_(wake_fd),
      handler_(std::move(handler)) {}

LineSocket::~LineSocket() { stop(); }

void LineSocket::stop() {
  if (stopped_.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::pair<std::shared_ptr<Client>, std::thread>> clients;
  {
    std::lock_guard lock(clients_mutex_);
    clients.swap(clients_);
  }
  for (auto& [client, thread] : clients) ::shutdown(client->fd_, SHUT_RDWR);
  for (auto& [client, thread] : clients) thread.join();
  ::close(listener_);
  ::close(wake_fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void LineSocket::accept_loop() {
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
      if (it->first->ended_) {
        it->second.join();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    clients_.emplace_back(client, std::thread([this, client] { serve(client); }));
  }
}

void LineSocket::serve(const std::shared_ptr<Client>& client) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(client->fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line.empty()) continue;
      auto request = nlohmann::json::parse(line, nullptr, false);
      if (request.is_discarded() || !request.is_object()) {
        client->write_line({{"id", nullptr}, {"error", "Each line must be one JSON object."}});
        continue;
      }
      handler_(client, request);
    }
  }
  client->ended_ = true;
}

void LineSocket::broadcast(const nlohmann::json& message) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(clients_mutex_);
    for (const auto& [client, _] : clients_) clients.push_back(client);
  }
  for (const auto& client : clients) client->write_line(message);
}

}  // namespace harlowmere::platform
