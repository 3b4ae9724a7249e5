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

// Starts a thread running `body`; throws std::system_error, as std::thread
// does, when the system gives no thread.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// What a LineSocket takes at most; tests make them small or failing.
struct LineSocketLimits {
  // Connections served at once; one more is told so and closed.
  std::size_t max_clients = 64;
  // std::thread by default.
  ThreadStarter start_thread;
};

// A Unix socket (mode 0600) that speaks one JSON object per line, for the
// shells' test entries. Each client is read on a thread of its own and
// written on another, so a client that stops reading never holds up whoever
// sends to it: its lines queue up to kMaxQueuedBytes, and a client whose queue
// overflows or that takes no byte for kWriteStall is dropped. A client has at
// most kMaxWaitingRequests requests (holding kMaxWaitingBytes in all, as
// parsed) waiting for their answers; one past that is refused with a
// sentence, and a client that keeps on for kRefusalsBeforeClose more lines is
// closed. A client that closes its sending side gets the answers to what it
// sent, then the end of the stream. At most `max_clients` connect at once, and
// a connection for which no thread can be started is told so and closed:
// neither ends the program.
class LineSocket {
 public:
  // The longest request line; a client that sends a longer one is told so and
  // dropped.
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
  static constexpr std::size_t kMaxWaitingRequests = 4096;
  static constexpr std::size_t kMaxWaitingBytes = std::size_t{16} << 20;
  static constexpr std::size_t kRefusalsBeforeClose = 64;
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
    // Whether the other end still has the connection: false once it has
    // closed it (both ways) or we have. Any thread.
    bool connected();

   private:
    friend class LineSocket;
    enum class Admission { admitted, too_many, too_large };
    // Takes a place among the requests waiting for answers, for a request
    // that holds `bytes`; refused when the client has as many (or as much)
    // as it may.
    Admission admit(std::size_t bytes);
    void release(std::size_t bytes);
    // The client sends no more: once its waiting requests are answered, what
    // is queued goes out and the connection ends.
    void end_reading();
    void write_loop();
    void send_until_closed();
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
    std::size_t waiting_ = 0;
    std::size_t waiting_bytes_ = 0;
    // It had many requests waiting at once: the memory they held is handed
    // back once none waits.
    bool flooded_ = false;
    bool reading_ended_ = false;
    bool closed_ = false;
    bool closing_ = false;
    std::atomic<bool> ended_{false};
    std::thread writer_;
  };

  // The answer to one request. It holds the request's place among its
  // client's waiting requests until its last copy goes, answered or not.
  // Copies share one answer. Any thread.
  class Reply {
   public:
    Reply(std::shared_ptr<Client> client, std::size_t bytes);
    // Sends the answer: the first one only, and none to a client that has
    // gone.
    void send(const nlohmann::json& answer) const;
    // Whether the client still waits for the answer (it is connected): work
    // for one that has gone is not worth doing.
    bool wanted() const;

   private:
    struct State;
    std::shared_ptr<State> state_;
  };

  // Called on the client's thread for each line that is a JSON object; other
  // lines, and requests past the client's bound, are answered with an error
  // by the socket itself. `client` also takes lines that answer no request.
  using Handler = std::function<void(const std::shared_ptr<Client>& client,
                                     const nlohmann::json& request, Reply reply)>;

  // Listens on `path`; a stale socket left there is replaced, any other file
  // is not. `name` ("control socket") is what its error sentences call it.
  static base::Result<std::unique_ptr<LineSocket>> open(const std::filesystem::path& path,
                                                        const std::string& name, Handler handler,
                                                        LineSocketLimits limits = {});
  ~LineSocket();
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;

  void broadcast(const nlohmann::json& message);

  // Closes the listener, lets every connection send what is queued for it
  // (within `flush`), closes them and joins their threads; the socket file
  // is removed. Idempotent.
  void stop(std::chrono::milliseconds flush = kStopFlush);

 private:
  LineSocket(std::filesystem::path path, std::string name, base::UniqueFd listener,
             base::UniqueFd wake_fd, Handler handler, LineSocketLimits limits);
  void accept_loop();
  // Joins and forgets the clients that have ended. clients_mutex_ held.
  void let_go_of_ended_clients();
  // Starts the connection's two threads and lists it, or tells it why not and
  // closes it. clients_mutex_ held.
  void take(base::UniqueFd fd);
  void serve(const std::shared_ptr<Client>& client);

  std::filesystem::path path_;
  std::string name_;
  LineSocketLimits limits_;
  base::UniqueFd listener_;
  base::UniqueFd wake_fd_;
  Handler handler_;
  std::atomic<bool> stopped_{false};
  std::thread accept_thread_;
  std::mutex clients_mutex_;
  std::vector<std::pair<std::shared_ptr<Client>, std::thread>> clients_;
};

}  // namespace harlowmere::platform
