#include "shell/line_socket.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "system/accept_or_wake.h"

namespace harlowmere::platform {

using base::Result;

namespace {

// How many waiting requests make a client's drained queue worth handing the
// freed memory back for, and how many bytes of unsent lines.
constexpr std::size_t kTrimAfterWaiting = 256;
constexpr std::size_t kTrimAfterUnsentBytes = std::size_t{1} << 20;

// A flood leaves many small blocks behind, which the allocator keeps for this
// process unless asked to hand its free pages back.
void return_free_memory() { ::malloc_trim(0); }

// What the allocator adds to each block it gives.
constexpr std::size_t kBlockOverhead = 16;

// About what a parsed value holds in memory: each value, and the blocks its
// texts, arrays and object members take. A line of small numbers holds many
// times its own length once parsed.
std::size_t footprint(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return sizeof(std::string) + text.capacity() + 1 + 2 * kBlockOverhead;
    }
    case nlohmann::json::value_t::array: {
      const auto& items = value.get_ref<const nlohmann::json::array_t&>();
      std::size_t bytes = sizeof(items) + kBlockOverhead +
                          (items.capacity() - items.size()) * sizeof(nlohmann::json) +
                          kBlockOverhead;
      for (const auto& item : items) bytes += footprint(item);
      return bytes;
    }
    case nlohmann::json::value_t::object: {
      const auto& members = value.get_ref<const nlohmann::json::object_t&>();
      // A tree node: its links and colour, the key and the value.
      constexpr std::size_t kNode = 4 * sizeof(void*) + sizeof(std::string) + kBlockOverhead;
      std::size_t bytes = sizeof(members) + kBlockOverhead;
      for (const auto& [key, item] : members) {
        bytes += kNode + footprint(item);
        if (key.capacity() > 15) bytes += key.capacity() + 1 + kBlockOverhead;
      }
      return bytes;
    }
    case nlohmann::json::value_t::binary:
      return sizeof(nlohmann::json) + value.get_binary().capacity() + 2 * kBlockOverhead;
    default:
      return sizeof(nlohmann::json);
  }
}

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

// Tells a connection that is not served why, and closes it. The connection is
// fresh: its buffer takes a short line without waiting.
void turn_away(int fd, const std::string& why) {
  const std::string line = nlohmann::json{{"id", nullptr}, {"error", why}}.dump(
                               -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                           "\n";
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

LineSocket::Client::Client(base::UniqueFd fd) : fd_(std::move(fd)) {}

LineSocket::Client::~Client() {
  // The socket joins the writer before it lets a client go; this is for a
  // client that never reached its list.
  finish();
}

void LineSocket::Client::write_line(const nlohmann::json& message) {
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  if (closed_ || closing_) return;
  if (queued_bytes_ + line.size() > kMaxQueuedBytes) {
    // It has not read for so long that what waits for it would only grow.
    closed_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    wake_.notify_all();
    return;
  }
  queued_bytes_ += line.size();
  queue_.push_back(std::move(line));
  wake_.notify_all();
}

bool LineSocket::Client::connected() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || closing_) return false;
  }
  // A peer that closed its end (not only its sending side) shows as a hang-up.
  pollfd p{fd_.get(), 0, 0};
  return ::poll(&p, 1, 0) <= 0;
}

LineSocket::Client::Admission LineSocket::Client::admit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (waiting_ >= kMaxWaitingRequests) return Admission::too_many;
  // One request alone may hold more than the bound (a line at its longest, of
  // small values): the bound then keeps it alone.
  if (waiting_ > 0 && waiting_bytes_ + bytes > kMaxWaitingBytes) return Admission::too_large;
  ++waiting_;
  waiting_bytes_ += bytes;
  if (waiting_ >= kTrimAfterWaiting) flooded_ = true;
  return Admission::admitted;
}

void LineSocket::Client::release(std::size_t bytes) {
  bool drained_flood = false;
  {
    std::lock_guard lock(mutex_);
    --waiting_;
    waiting_bytes_ -= bytes;
    if (waiting_ == 0) {
      drained_flood = std::exchange(flooded_, false);
      if (reading_ended_) closing_ = true;
      wake_.notify_all();
    }
  }
  if (drained_flood) return_free_memory();
}

void LineSocket::Client::end_reading() {
  std::lock_guard lock(mutex_);
  reading_ended_ = true;
  if (waiting_ == 0) closing_ = true;
  wake_.notify_all();
}

struct LineSocket::Reply::State {
  State(std::shared_ptr<Client> client, std::size_t bytes)
      : client(std::move(client)), bytes(bytes) {}
  ~State() { client->release(bytes); }
  std::shared_ptr<Client> client;
  std::size_t bytes;
  std::atomic<bool> sent{false};
};

LineSocket::Reply::Reply(std::shared_ptr<Client> client, std::size_t bytes)
    : state_(std::make_shared<State>(std::move(client), bytes)) {}

void LineSocket::Reply::send(const nlohmann::json& answer) const {
  if (state_->sent.exchange(true) || !state_->client->connected()) return;
  state_->client->write_line(answer);
}

bool LineSocket::Reply::wanted() const { return state_->client->connected(); }

void LineSocket::Client::drop() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);
  wake_.notify_all();
}

void LineSocket::Client::close_after_queue() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  wake_.notify_all();
}

void LineSocket::Client::finish() {
  drop();
  if (writer_.joinable()) writer_.join();
}

void LineSocket::Client::write_loop() {
  send_until_closed();
  // What a closed connection can no longer take goes now, not with the
  // client.
  std::deque<std::string> unsent;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    unsent.swap(queue_);
    bytes = std::exchange(queued_bytes_, 0);
  }
  unsent.clear();
  if (bytes >= kTrimAfterUnsentBytes) return_free_memory();
}

void LineSocket::Client::send_until_closed() {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || closing_ || !queue_.empty(); });
      if (closed_) return;
      if (queue_.empty()) {
        // closing_, with everything sent.
        closed_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        wake_.notify_all();
        return;
      }
      line = std::move(queue_.front());
      queue_.pop_front();
    }
    std::size_t sent = 0;
    bool failed = false;
    while (sent < line.size() && !failed) {
      // The stall deadline: a client that takes no byte for this long is gone
      // as far as we are concerned.
      pollfd p{fd_.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(kWriteStall.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        failed = true;
        break;
      }
      ssize_t n =
          ::send(fd_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    std::lock_guard lock(mutex_);
    queued_bytes_ -= line.size();
    if (failed) {
      closed_ = true;
      ::shutdown(fd_.get(), SHUT_RDWR);
      wake_.notify_all();
      return;
    }
  }
}

bool LineSocket::Client::writer_done() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void LineSocket::Client::wait_for_writer(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, deadline, [this] { return closed_; });
}

Result<std::unique_ptr<LineSocket>> LineSocket::open(const std::filesystem::path& path,
                                                     const std::string& name, Handler handler,
                                                     LineSocketLimits limits) {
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

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return R::failure("Could not open the " + name + ": " + strerror(errno));
  auto fail = [&](const char* what) {
    return R::failure(std::string("Could not ") + what + " the " + name + " at " + where + ": " +
                      strerror(errno));
  };
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return fail("bind");
  }
  // Nobody can connect before listen(), so the mode is in place before the
  // first connection.
  if (::chmod(where.c_str(), 0600) != 0) return fail("protect");
  if (::listen(fd.get(), 16) != 0) return fail("listen on");
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return fail("prepare");
  if (!limits.start_thread) limits.start_thread = start_std_thread;
  std::unique_ptr<LineSocket> socket(new LineSocket(path, name, std::move(fd), std::move(wake),
                                                    std::move(handler), std::move(limits)));
  LineSocket* self = socket.get();
  try {
    self->accept_thread_ = self->limits_.start_thread([self] { self->accept_loop(); });
  } catch (const std::system_error& e) {
    return R::failure("Could not start the " + name + " at " + where + ": " + e.what() + ".");
  }
  return R(std::move(socket));
}

LineSocket::LineSocket(std::filesystem::path path, std::string name, base::UniqueFd listener,
                       base::UniqueFd wake_fd, Handler handler, LineSocketLimits limits)
    : path_(std::move(path)),
      name_(std::move(name)),
      limits_(std::move(limits)),
      listener_(std::move(listener)),
      wake_fd_(std::move(wake_fd)),
      handler_(std::move(handler)) {}

LineSocket::~LineSocket() { stop(); }

void LineSocket::stop(std::chrono::milliseconds flush) {
  if (stopped_.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof(one));
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::pair<std::shared_ptr<Client>, std::thread>> clients;
  {
    std::lock_guard lock(clients_mutex_);
    clients.swap(clients_);
  }
  // Answers already queued still go out (the one to the request that ended
  // the program, say), for a moment at most, so a client that does not read
  // holds up no one's exit.
  for (auto& [client, thread] : clients) client->close_after_queue();
  const auto deadline = std::chrono::steady_clock::now() + flush;
  for (auto& [client, thread] : clients) client->wait_for_writer(deadline);
  for (auto& [client, thread] : clients) client->drop();
  for (auto& [client, thread] : clients) {
    if (thread.joinable()) thread.join();
    client->finish();
  }
  listener_.reset();
  wake_fd_.reset();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void LineSocket::accept_loop() {
  while (auto accepted = accept_or_wake(listener_.get(), wake_fd_.get())) {
    std::lock_guard lock(clients_mutex_);
    let_go_of_ended_clients();
    if (clients_.size() >= limits_.max_clients) {
      turn_away(accepted->get(),
                "The " + name_ + " has " + std::to_string(limits_.max_clients) +
                    " connections, as many as it serves at once, so this one is closed; close "
                    "another connection, then connect again.");
      continue;
    }
    take(std::move(*accepted));
  }
}

// A client whose answers are still on their way (a command holds it) keeps
// its connection until they have been sent.
void LineSocket::let_go_of_ended_clients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto& [gone, reader] = *it;
    if (gone->ended_ && reader.joinable()) reader.join();
    if (gone->ended_ && gone->writer_done()) {
      gone->finish();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void LineSocket::take(base::UniqueFd fd) {
  const int raw = fd.get();
  auto client = std::make_shared<Client>(std::move(fd));
  auto no_thread = [&](const std::system_error& e) {
    // Nothing was queued for it yet, and nothing else writes to it.
    turn_away(raw, "Harlowmere Local could not start a thread for this connection to the " + name_ +
                       " (" + e.code().message() +
                       "), so it is closed; close other connections or wait a moment, then "
                       "connect again.");
    client->finish();
  };
  try {
    client->writer_ = limits_.start_thread([c = client.get()] { c->write_loop(); });
  } catch (const std::system_error& e) {
    no_thread(e);
    return;
  }
  try {
    std::thread reader = limits_.start_thread([this, client] { serve(client); });
    clients_.emplace_back(client, std::move(reader));
  } catch (const std::system_error& e) {
    no_thread(e);
  }
}

namespace {

std::string too_many_waiting_text() {
  return "This connection has " + std::to_string(LineSocket::kMaxWaitingRequests) +
         " requests waiting for their answers, as many as it may; read the answers before "
         "sending more requests.";
}

std::string too_much_waiting_text() {
  return "The requests of this connection that wait for their answers hold " +
         std::to_string(LineSocket::kMaxWaitingBytes >> 20) +
         " MiB, as much as they may; read the answers before sending more requests.";
}

std::string closed_for_too_many_text() {
  return "This connection kept sending requests while " +
         std::to_string(LineSocket::kMaxWaitingRequests) +
         " waited for their answers, so it is closed; read the answers before sending more "
         "requests.";
}

}  // namespace

void LineSocket::serve(const std::shared_ptr<Client>& client) {
  std::string buffer;
  // Bytes before this offset hold no line break: each byte is looked at once.
  std::size_t scanned = 0;
  // Requests refused in a row for the client's bound.
  std::size_t refused = 0;
  bool closing = false;
  char chunk[4096];
  while (!closing) {
    ssize_t n = ::recv(client->fd_.get(), chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::size_t end;
    while ((end = buffer.find('\n', scanned)) != std::string::npos) {
      std::string_view line(buffer.data() + start, end - start);
      start = end + 1;
      scanned = start;
      if (line.empty()) continue;
      auto request = base::parse_json(line);
      if (request.is_discarded() || !request.is_object()) {
        client->write_line({{"id", nullptr},
                            {"error", "Each line must be one JSON object, nested at most " +
                                          std::to_string(base::kMaxJsonDepth) + " levels deep."}});
        continue;
      }
      // What the waiting request holds is its parsed form, which the
      // handler keeps (the line itself goes now).
      const std::size_t held = footprint(request);
      const auto admission = client->admit(held);
      if (admission != Client::Admission::admitted) {
        const nlohmann::json id = request.value("id", nlohmann::json());
        if (++refused > kRefusalsBeforeClose) {
          client->write_line({{"id", id}, {"error", closed_for_too_many_text()}});
          client->close_after_queue();
          closing = true;
          break;
        }
        client->write_line(
            {{"id", id},
             {"error", admission == Client::Admission::too_many ? too_many_waiting_text()
                                                                : too_much_waiting_text()}});
        continue;
      }
      refused = 0;
      handler_(client, request, Reply(client, held));
    }
    if (closing) break;
    buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > kMaxLineBytes) {
      client->write_line({{"id", nullptr},
                          {"error", "A line may hold at most " + std::to_string(kMaxLineBytes) +
                                        " bytes; this connection is closed. Send one request per "
                                        "line."}});
      client->close_after_queue();
      break;
    }
  }
  client->end_reading();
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
