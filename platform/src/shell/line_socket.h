#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/unique_fd.h"

namespace harlowmere::platform {

// A Unix socket (mode 0600) that speaks one JSON object per line, for the
// shells' test entries. Each client is read on a thread of its own and
// written on another, so a client that stops reading never holds up whoever
// sends to it: its lines queue up to kMaxQueuedBytes, and a client whose queue
// overflows or that takes no byte for kWriteStall is dropped.
class LineSocket {
 public:
  // The longest request line; a client that sends a longer one is told so and
  // dropped.
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
  static constexpr std::chrono::milliseconds kWriteStall{10000};
  // How long stop() lets the clients' queued lines go out before it ends
  // their connections.
  static constexpr std::chrono::milliseconds kStopFlush{1000};

  class Client {
   public:
    explicit Client(base::UniqueFd fd);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Queues one line and returns at once; a client that went away (or was
    // dropped) is skipped. Any thread.
    void write_line(const nlohmann::json& message);

   private:
    friend class LineSocket;
    void write_loop();
    // Ends the connection now (both directions); what is queued is dropped.
    void drop();
    // Sends what is queued, then ends the connection.
    void close_after_queue();
    // drop() and waits for the writer thread. Not from the writer thread.
    void finish();
    // Whether the writer has ended (the connection is closed).
    bool writer_done();
    // Waits until the writer has ended or `deadline` passed.
    void wait_for_writer(std::chrono::steady_clock::time_point deadline);

    const base::UniqueFd fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool closed_ = false;
    bool closing_ = false;
    std::atomic<bool> ended_{false};
    std::thread writer_;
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

  // Closes the listener, lets every connection send what is queued for it
  // (within `flush`), closes them and joins their threads; the socket file
  // is removed. Idempotent.
  void stop(std::chrono::milliseconds flush = kStopFlush);

 private:
  LineSocket(std::filesystem::path path, base::UniqueFd listener, base::UniqueFd wake_fd,
             Handler handler);
  void accept_loop();
  void serve(const std::shared_ptr<Client>& client);

  std::filesystem::path path_;
  base::UniqueFd listener_;
  base::UniqueFd wake_fd_;
  Handler handler_;
  std::atomic<bool> stopped_{false};
  std::thread accept_thread_;
  std::mutex clients_mutex_;
  std::vector<std::pair<std::shared_ptr<Client>, std::thread>> clients_;
};

}  // namespace harlowmere::platform
