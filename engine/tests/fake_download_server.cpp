/*
 * Runs a loopback HTTP/1.1 server on its own thread for download tests. The constructor binds a
 * port the system chooses and starts run, which accepts one client at a time and hands it to
 * handle. handle reads the request path, looks up the FakeResponse stored through serve or
 * redirect under a mutex, and writes it; the response may be cut short, stall or repeat endlessly.
 * A byte written to the stop pipe by the destructor wakes every poll, so the thread can leave
 * whatever it is waiting in.
 */
#include "fake_download_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace harlowmere::engine::testing {
namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a peer that hung up into
// an error return instead of SIGPIPE. Any error or zero-byte send just ends the write.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "base::Status";
  }
}

}  // namespace

FakeDownloadServer::FakeDownloadServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads it back.
  addr.sin_port = 0;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the fake download server could not start");
  }
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, so run sees a bound listener and port_ already set.
  thread_ = std::thread([this] { run(); });
}

FakeDownloadServer::~FakeDownloadServer() {
  (void)!write(stop_pipe_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void FakeDownloadServer::serve(const std::string& path, FakeResponse response) {
  std::lock_guard lock(mutex_);
  responses_[path] = std::move(response);
}

void FakeDownloadServer::redirect(const std::string& path, const std::string& target) {
  serve(path, FakeResponse{302, {{"Location", url(target)}}, "", -1, false});
}

std::string FakeDownloadServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeDownloadServer::run() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Stop is checked first, so a pending connection is left unanswered once stopping has begun.
    if (fds[1].revents) return;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The client is handled inline, so a second client waits in the listen backlog until this one
    // is closed.
    handle(client);
    close(client);
  }
}

void FakeDownloadServer::handle(int client) {
  std::string request;
  char buffer[4096];
  // Only the headers are read. A 5 second silence, the stop pipe or a closed client drops the
  // connection before it is counted in requests_.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, 5000) <= 0 || fds[1].revents) return;
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  ++requests_;
  auto first_space = request.find(' ');
  auto second_space = request.find(' ', first_space + 1);
  // The path lies between the first two spaces. For "GET /uv.tar.gz HTTP/1.1" the spaces are at 3
  // and 14, giving substr(4, 10) = "/uv.tar.gz".
  std::string path = request.substr(first_space + 1, second_space - first_space - 1);

  FakeResponse response{404, {}, "not here", -1, false};
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so serve may replace entries while this response is being written.
    if (auto it = responses_.find(path); it != responses_.end()) response = it->second;
  }
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (!response.endless) {
    // With a 3-byte body and cut_after 1, Content-Length still says 3 but only one byte goes out.
    // content_length changes only the announced size, never the bytes sent.
    const long length = response.content_length >= 0 ? response.content_length
                                                     : static_cast<long>(response.body.size());
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  send_all(client, head);
  if (response.endless) {
    // An empty body skips the loop and closes at once. Otherwise the body repeats until the client
    // errors or hangs up.
    while (!response.body.empty()) {
      pollfd fds[2] = {{client, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents || (fds[0].revents & (POLLERR | POLLHUP))) return;
      if (send(client, response.body.data(), response.body.size(), MSG_NOSIGNAL) < 0) return;
    }
    return;
  }
  std::string_view body = response.body;
  if (response.cut_after >= 0) body = body.substr(0, static_cast<std::size_t>(response.cut_after));
  send_all(client, body);
  if (!response.stall) return;
  // Silent until the client hangs up or the server stops.
  while (true) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    // Whatever the client sends is discarded; a zero or negative return means it hung up.
    if (recv(client, buffer, sizeof buffer, 0) <= 0) return;
  }
}

}  // namespace harlowmere::engine::testing
