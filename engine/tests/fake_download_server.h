#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace harlowmere::engine::testing {

// What the fake server answers for one path.
struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length announces the whole body, but the connection is closed
  // after this many bytes of it (negative: the whole body is sent).
  long cut_after = -1;
  // After `cut_after` bytes the server goes silent instead of closing, until
  // the client gives up or the server stops.
  bool stall = false;
  // No Content-Length: `body` is sent over and over until the client hangs
  // up or the server stops.
  bool endless = false;
  // Announced instead of the body's own size when not negative.
  long content_length = -1;
};

// A small HTTP/1.1 server on 127.0.0.1 with a port of the system's choosing,
// standing in for release-download hosts. One connection at a time, one
// request per connection. Unknown paths answer 404.
class FakeDownloadServer {
 public:
  FakeDownloadServer();
  ~FakeDownloadServer();
  FakeDownloadServer(const FakeDownloadServer&) = delete;
  FakeDownloadServer& operator=(const FakeDownloadServer&) = delete;

  void serve(const std::string& path, FakeResponse response);
  // Answers `path` with a 302 to `target` (a path on this server).
  void redirect(const std::string& path, const std::string& target);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(const std::string& path) const;
  // How many requests arrived, all paths together.
  int requests() const { return requests_.load(); }

 private:
  void run();
  void handle(int client);

  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, FakeResponse> responses_;
  std::thread thread_;
};

}  // namespace harlowmere::engine::testing
