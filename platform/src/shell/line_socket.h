#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace harlowmere::platform {

// A Unix socket (mode 0600) that speaks one JSON object per line, for the
// shells' test entries. Each client is served on a thread of its own.
class LineSocket {
 public:
  class Client {
   public:
    explicit Client(int fd) : fd_(fd) {}
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Writes one line; a client that went away is skipped. Any thread.
    void write_line(const nlohmann::json& message);

   private:
    friend class LineSocket;
    const int fd_;
    std::mutex write_mutex_;
    bool closed_ = false;
    std::atomic<bool> ended_{false};
  };

  // Called on the client's thread for each line that is a JSON object; other
  // lines are answered with an error by the socket itself.
  using Handler =
      std::function<void(const std::shared_ptr<Client>& client, const nlohmann::json& request)>;

  // Listens on `path`; a stale socket left there is replaced, any other file
  // is not. `name` ("control socket") is what its error sentences call it.
  static base::Result<std::unique_ptr<LineSocket>> open(const std::filesystem::path& path,
                                                        const std::string& name, Handler handler);
  ~LineSocket();
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;

  void broadcast(const nlohmann::json& message);

  // Closes the listener and every connection and joins their threads; the
  // socket file is removed. Idempotent.
  void stop();

 private:
  LineSocket(std::filesystem::path path, int listener, int wake_fd, Handler handler);
  void accept_loop();
  void serve(const std::shared_ptr<Client>& client);

  std::filesystem::path path_;
  int listener_;
  int wake_fd_;
  Handler handler_;
  std::atomic<bool> stopped_{false};
  std::thread accept_thread_;
  std::mutex clients_mutex_;
  std::vector<std::pair<std::shared_ptr<Client>, std::thread>> clients_;
};

}  // namespace harlowmere::platform
