#include "relay/relay_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/text.h"
#include "net/websocket_upgrade.h"
#include "policy/request_guard.h"
#include "relay/outgoing_queue.h"
#include "relay/relay.h"

namespace harlowmere::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kAcceptTimeout = std::chrono::seconds(10);

// What the handler read from the request for the session.
struct SessionRequest {
  std::string room_id;
  bool publisher = false;
  std::string key;
  std::string pin;
  uint16_t port = 0;
  std::optional<Refusal> early_refusal;  // decided before the split
  bool remote = false;
  std::string peer_ip;
  bool local_only = true;  // the services answer this computer only
};

// One relay socket: the stream, its outgoing queue, the session that reads and
// the writer that drains the queue, all on the socket's strand. It is the
// Sender that the Relay keeps for the room.
//
// The writer is a chain of completion handlers rather than a task that sleeps:
// it drains everything queued, one frame per write, and goes idle when the
// queue is empty. Only the push that finds it idle starts it again, so a busy
// socket costs no wake-up per message.
class RelaySocket final : public Sender, public std::enable_shared_from_this<RelaySocket> {
 public:
  RelaySocket(WsStream ws, const RelaySocketOptions& options)
      : ws_(std::move(ws)),
        teardown_(ws_.get_executor()),
        queue_(options.queue_bytes),
        close_grace_(options.close_grace),
        shutdown_grace_(options.shutdown_grace) {}

  void send(OutgoingMessage message) override { react(queue_.push(std::move(message))); }

  bool queue(OutgoingMessage message) override {
    auto pushed = queue_.push(std::move(message));
    if (pushed.closed) {
      react(pushed);
      return false;
    }
    return pushed.wake;
  }

  // Posted rather than run here: the writes of one fan-out then spread over
  // the runtime's threads instead of queueing behind the presenter's.
  void flush() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
  }

  WsStream& ws() { return ws_; }
  void keep(std::shared_ptr<void> registration) { registration_ = std::move(registration); }

  // Runs on the strand when the server shuts down.
  void shut_down() {
    if (!writer_started_) {
      beast::get_lowest_layer(ws_).close();
      return;
    }
    auto pushed =
        queue_.close_now(relay_close::kGoingAway, std::string(relay_close::kGoingAwayReason));
    if (pushed.closed && !writer_done_) arm_teardown(shutdown_grace_);
    if (pushed.wake) write_next();
  }

  // Runs on the strand once the socket is accepted.
  void start_writer() {
    writer_started_ = true;
    ++live_tasks_;
    // Frames go out whole: a long bubble is one frame, not a run of 4 KB ones.
    ws_.auto_fragment(false);
    write_next();
  }

  // The session is over: nothing more is queued, and the writer ends once it
  // has written what waits.
  void session_ended() {
    react(queue_.finish());
    task_ended();
  }

  asio::awaitable<void> refuse(const Refusal& refusal) {
    if (refusal.message) {
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(*refusal.message), asio::as_tuple(asio::use_awaitable));
    }
    co_await ws_.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(refusal.code), refusal.reason),
        asio::as_tuple(asio::use_awaitable));
  }

 private:
  // Called from any thread after a push: starts the idle writer on the strand
  // and, once a close is queued, bounds how long the socket may take to go.
  void react(OutgoingQueue::Pushed pushed) {
    if (!pushed.wake && !pushed.closed) return;
    asio::post(ws_.get_executor(), [self = shared_from_this(), pushed] {
      if (pushed.closed && !self->writer_done_) self->arm_teardown(self->close_grace_);
      if (pushed.wake) self->write_next();
    });
  }

  void arm_teardown(std::chrono::milliseconds grace) {
    // A later, shorter deadline (shutdown) replaces an earlier one.
    if (teardown_armed_ && teardown_.expiry() <= asio::steady_timer::clock_type::now() + grace)
      return;
    teardown_armed_ = true;
    teardown_.expires_after(grace);
    teardown_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->writer_done_) beast::get_lowest_layer(self->ws_).close();
    });
  }

  // On the strand, by exactly one of: start_writer, the push that found the
  // writer idle, or the previous write's completion.
  void write_next() {
    bool finished = false;
    std::optional<OutgoingMessage> item = queue_.pop(finished);
    if (!item) {
      // Empty: the queue marked the writer idle, unless it is finished.
      if (finished) writer_ended();
      return;
    }
    if (item->kind == OutgoingMessage::Kind::text) {
      writing_ = std::move(item->text);
      ws_.text(true);
      ws_.async_write(asio::buffer(*writing_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_.reset();
                        if (ec) {
                          self->writer_ended();
                        } else {
                          self->write_next();
                        }
                      });
    } else {
      ws_.async_close(
          websocket::close_reason(static_cast<websocket::close_code>(item->code), item->reason),
          [self = shared_from_this()](beast::error_code) { self->writer_ended(); });
    }
  }

  void writer_ended() {
    writer_done_ = true;
    teardown_.cancel();
    // Whatever is still queued can no longer be written; a session still
    // reading learns of the end through its read failing.
    queue_.finish();
    beast::get_lowest_layer(ws_).close();
    task_ended();
  }

  void task_ended() {
    if (--live_tasks_ > 0) return;
    beast::get_lowest_layer(ws_).close();
    registration_.reset();
  }

  WsStream ws_;
  asio::steady_timer teardown_;
  OutgoingQueue queue_;
  const std::chrono::milliseconds close_grace_;
  const std::chrono::milliseconds shutdown_grace_;
  std::shared_ptr<void> registration_;
  // Touched only on the strand.
  std::shared_ptr<const std::string> writing_;  // the text being written
  bool writer_started_ = false;
  bool writer_done_ = false;
  bool teardown_armed_ = false;
  int live_tasks_ = 1;  // the session
};

std::string decode_or_raw(std::string_view raw) {
  auto decoded = boost::urls::make_pct_string_view(raw);
  return decoded ? decoded->decode() : std::string(raw);
}

// A query part as browsers send it ("+" for a space), or the raw text when it
// is not valid percent-encoding.
std::string decode_query_part(std::string_view raw) {
  auto decoded = boost::urls::make_pct_string_view(raw);
  if (!decoded) return std::string(raw);
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return decoded->decode(opts);
}

struct Query {
  std::optional<std::string> role, key, pin;
};

// Pair by pair, so a character a browser leaves unescaped (or a stray "%")
// spoils only its own pair: the first of each key wins.
Query read_query(std::string_view target) {
  Query query;
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  rest = rest.substr(0, rest.find('#'));
  while (true) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto equals = pair.find('=');
    std::string key = decode_query_part(pair.substr(0, equals));
    std::optional<std::string>* slot = key == "role"  ? &query.role
                                       : key == "key" ? &query.key
                                       : key == "pin" ? &query.pin
                                                      : nullptr;
    if (slot && !*slot) {
      *slot = equals == std::string_view::npos ? std::string()
                                               : decode_query_part(pair.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return query;
}

std::optional<Refusal> refusal_before_split(const ServicesAccess& config,
                                            const HttpRequest& request,
                                            const SessionRequest& session) {
  using namespace relay_close;
  if (!valid_room_id(session.room_id)) {
    return Refusal{std::nullopt, kBadRoom, std::string(kBadRoomReason)};
  }
  if (!session.publisher) return std::nullopt;
  if (!publisher_origin_allowed(config, request.headers)) {
    return Refusal{std::nullopt, kForbidden, std::string(kPageRefusedReason)};
  }
  // With the LAN on, a device on the network may follow but must not open
  // rooms on this computer.
  if (config.mode == ServicesMode::local && !request.peer.is_loopback_peer()) {
    return Refusal{std::nullopt, kForbidden, std::string(kRemotePublisherReason)};
  }
  // A page under a foreign name that resolves to this computer (DNS
  // rebinding) sends a matching Origin, so the name itself must be a local one.
  if (config.mode == ServicesMode::local) {
    auto host = request.headers.get("host");
    if (!host || !is_readable_header_value(*host) || !is_local_host(guard_host_name(*host))) {
      return Refusal{std::nullopt, kForbidden, std::string(kRemotePublisherReason)};
    }
  }
  return std::nullopt;
}

asio::awaitable<void> run_session(std::shared_ptr<RelaySocket> socket, BeastRequest request,
                                  SessionRequest session, std::shared_ptr<Relay> shared_relay,
                                  RelaySocketOptions options) {
  WsStream& ws = socket->ws();
  Relay& relay = *shared_relay;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kAcceptTimeout;
  timeouts.idle_timeout = options.idle_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(2 * relay.limits().message_bytes);
  auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_error) {
    socket->session_ended();
    co_return;
  }

  if (session.early_refusal) {
    co_await socket->refuse(*session.early_refusal);
    socket->session_ended();
    co_return;
  }

  socket->start_writer();
  uint64_t connection_id = relay.next_connection_id();
  std::optional<Refusal> refusal;
  if (session.publisher) {
    auto urls = follow_urls(session.port, session.room_id, session.local_only);
    refusal = relay.admit_presenter(session.room_id, session.key, session.pin, connection_id,
                                    socket, urls);
  } else {
    refusal = relay.admit_viewer(session.room_id, session.pin, connection_id, socket,
                                 session.remote, session.peer_ip);
  }
  if (refusal) {
    if (refusal->message) socket->send(OutgoingMessage::make_text(*refusal->message));
    socket->send(OutgoingMessage::make_close(refusal->code, refusal->reason));
    socket->session_ended();
    co_return;
  }

  std::optional<TokenBucket> bucket;
  if (session.publisher) bucket = relay.new_token_bucket();
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (!bucket || !ws.got_text()) continue;
    if (!relay.take_token(*bucket)) continue;
    auto data = buffer.cdata();
    relay.apply_publisher_message(
        session.room_id, connection_id,
        std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
  if (session.publisher) {
    relay.presenter_left(session.room_id, connection_id);
  } else {
    relay.viewer_left(session.room_id, connection_id);
  }
  socket->session_ended();
}

}  // namespace

bool publisher_origin_allowed(const ServicesAccess& config, const Headers& headers) {
  auto origin = headers.get("origin");
  if (!origin || !is_readable_header_value(*origin)) return true;
  auto host = headers.get("host");
  if (host && is_readable_header_value(*host)) {
    std::string own = "://" + std::string(*host);
    if (origin->ends_with(own)) return true;
  }
  return origin_allowed(*origin, config.allowed_origins);
}

uint16_t follow_port(const ServicesAccess& config, const Headers& headers) {
  auto host = headers.get("host");
  if (host && is_readable_header_value(*host)) {
    auto colon = host->rfind(':');
    if (colon != std::string_view::npos) {
      if (auto port = parse_port(host->substr(colon + 1))) return *port;
    }
  }
  return config.port;
}

HttpResponse relay_upgrade(std::shared_ptr<Relay> relay, const ServicesAccess& access,
                           const HttpRequest& request, const RouteParams& params,
                           const RelaySocketOptions& options) {
  if (!request.websocket_upgrade) {
    HttpResponse res = error_response(
        426, "This address takes WebSocket connections only; open it with a WebSocket client.");
    res.headers.set("upgrade", "websocket");
    return res;
  }
  const ServicesAccess& config = access;
  SessionRequest session;
  session.local_only = is_local_host(access.host);
  auto room = params.find("room");
  session.room_id = room == params.end() ? std::string() : decode_or_raw(room->second);
  Query query = read_query(request.target);
  session.publisher = query.role == "publisher";
  session.key = query.key.value_or("");
  session.pin = std::string(base::cut_chars(query.pin.value_or(""), 32));
  session.port = follow_port(config, request.headers);
  session.remote = !request.peer.is_loopback_peer();
  session.peer_ip = request.peer.ip();
  session.early_refusal = refusal_before_split(config, request, session);

  HttpResponse res;
  res.status = 101;
  res.upgrade = [relay = std::move(relay), session = std::move(session),
                 options](WebSocketUpgrade& upgrade) mutable {
    auto socket = std::make_shared<RelaySocket>(std::move(upgrade.stream), options);
    std::weak_ptr<RelaySocket> weak = socket;
    auto executor = socket->ws().get_executor();
    socket->keep(upgrade.on_shutdown([weak, executor] {
      asio::post(executor, [weak] {
        if (auto live = weak.lock()) live->shut_down();
      });
    }));
    asio::co_spawn(executor,
                   run_session(socket, std::move(upgrade.request), std::move(session),
                               std::move(relay), options),
                   asio::detached);
  };
  return res;
}

}  // namespace harlowmere::core
