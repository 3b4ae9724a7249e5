/*
 * Takes over a GET /ws/:room request as a relay WebSocket and runs its session. relay_upgrade
 * reads the room id, the query and the peer into a SessionRequest and decides any refusal that
 * needs only the HTTP request. Its upgrade callback wraps the stream in a WebSocketWriter and
 * spawns run_session on the stream's executor. run_session accepts the handshake, then either
 * sends the early refusal or asks the Relay to admit a presenter or a viewer. It then reads until
 * the socket fails, passing a presenter's text frames through a token bucket, and finally reports
 * the departure to the relay.
 */
#include "relay/relay_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/utf8.h"
#include "net/websocket_upgrade.h"
#include "net/websocket_writer.h"
#include "policy/request_guard.h"
#include "relay/relay.h"

namespace harlowmere::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Bounds only the handshake; the idle timeout comes from the options.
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

// Fixes the writer's overflow and shutdown closes to the relay's codes. A socket whose queue
// passes queue_bytes is closed with 1013, and every socket is closed with 1001 when the services
// stop.
WebSocketWriterOptions writer_options(const RelaySocketOptions& options) {
  WebSocketWriterOptions out;
  out.queue_bytes = options.queue_bytes;
  out.overflow =
      Overflow::close_with(relay_close::kFellBehind, std::string(relay_close::kFellBehindReason));
  out.close_grace = options.close_grace;
  out.shutdown_grace = options.shutdown_grace;
  out.shutdown_code = relay_close::kGoingAway;
  out.shutdown_reason = std::string(relay_close::kGoingAwayReason);
  return out;
}

// Writes on the stream directly instead of through the writer's queue, so it is used only before
// socket->start(). Errors of the write and the close are swallowed by as_tuple.
asio::awaitable<void> refuse(WsStream& ws, const Refusal& refusal) {
  if (refusal.message) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(*refusal.message), asio::as_tuple(asio::use_awaitable));
  }
  co_await ws.async_close(
      websocket::close_reason(static_cast<websocket::close_code>(refusal.code), refusal.reason),
      asio::as_tuple(asio::use_awaitable));
}

// Decodes the room segment of the path without turning "+" into a space. Text that is not valid
// percent-encoding is kept exactly as it came, and valid_room_id then judges it.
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
  // Only the text between "?" and any "#" is read. For example, "/ws/r?role=publisher&pin=12#x"
  // gives the role "publisher" and the pin "12".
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
    // A key with no "=" (as in "?pin") gives an empty value. Because a filled slot is never
    // overwritten, "role=viewer&role=publisher" keeps the role "viewer".
    if (slot && !*slot) {
      *slot = equals == std::string_view::npos ? std::string()
                                               : decode_query_part(pair.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return query;
}

// Checks that need only the HTTP request. run_session sends them after the handshake, so the peer
// gets a WebSocket close code rather than an HTTP error. A viewer is checked here only for its
// room id; the rest is left to Relay::admit_viewer.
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
    // A missing or unreadable Host header is refused as well.
    if (!host || !is_readable_header_value(*host) || !is_local_host(guard_host_name(*host))) {
      return Refusal{std::nullopt, kForbidden, std::string(kRemotePublisherReason)};
    }
  }
  return std::nullopt;
}

// Holds the writer and the relay through shared pointers for the whole coroutine. Each of its four
// exits calls session_ended exactly once.
asio::awaitable<void> run_session(std::shared_ptr<WebSocketWriter> socket, BeastRequest request,
                                  SessionRequest session, std::shared_ptr<Relay> shared_relay,
                                  RelaySocketOptions options) {
  WsStream& ws = socket->ws();
  Relay& relay = *shared_relay;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kAcceptTimeout;
  timeouts.idle_timeout = options.idle_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  // Frames of up to twice message_bytes are read whole, which is 65536 bytes with the default of
  // 32768.
  ws.read_message_max(2 * relay.limits().message_bytes);
  auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_error) {
    socket->session_ended();
    co_return;
  }

  if (session.early_refusal) {
    co_await refuse(ws, *session.early_refusal);
    socket->session_ended();
    co_return;
  }

  // Started only once an early refusal is ruled out, because refuse writes on the stream itself
  // and Beast allows one write at a time. From here on, all output goes through the writer's
  // queue.
  socket->start();
  // Every attempt takes a fresh id, even one the relay then refuses.
  uint64_t connection_id = relay.next_connection_id();
  std::optional<Refusal> refusal;
  if (session.publisher) {
    auto urls = follow_urls(session.port, session.room_id, session.local_only);
    refusal = relay.admit_presenter(session.room_id, session.key, session.pin, connection_id,
                                    socket, urls, !session.remote);
  } else {
    refusal = relay.admit_viewer(session.room_id, session.pin, connection_id, socket,
                                 session.remote, session.peer_ip);
  }
  if (refusal) {
    // A refusal from the relay is queued behind whatever is already queued: the optional JSON text
    // first, then the close, after which the writer sends nothing more.
    if (refusal->message) socket->send(OutgoingMessage::make_data(*refusal->message));
    socket->send(OutgoingMessage::make_close(refusal->code, refusal->reason));
    socket->session_ended();
    co_return;
  }

  std::optional<TokenBucket> bucket;
  // Only presenters get a bucket. A viewer's frames are still read and dropped, so Beast keeps
  // answering its pings and the idle timeout keeps seeing traffic.
  if (session.publisher) bucket = relay.new_token_bucket();
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Binary frames, and any frame from a viewer, are discarded. A frame refused by take_token is
    // dropped, not kept for later.
    if (!bucket || !ws.got_text()) continue;
    if (!relay.take_token(*bucket)) continue;
    auto data = buffer.cdata();
    // The view points into buffer, which is cleared on the next pass, so it is valid only for the
    // duration of this call.
    relay.apply_publisher_message(
        session.room_id, connection_id,
        std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
  // The connection id lets the relay match the departure to this connection only.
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

// Takes the text after the last ":" of Host, so "localhost:9000" gives 9000. "localhost", or a
// suffix that parse_port rejects, falls back to config.port.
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
  // Answers 426 with an "upgrade: websocket" header naming the protocol the address expects.
  if (!request.websocket_upgrade) {
    HttpResponse res = error_response(
        426, "This address takes WebSocket connections only; open it with a WebSocket client.");
    res.headers.set("upgrade", "websocket");
    return res;
  }
  const ServicesAccess& config = access;
  SessionRequest session;
  // Comes from the services' own host setting, not from the request; follow_urls uses it to choose
  // the follow addresses.
  session.local_only = is_local_host(access.host);
  auto room = params.find("room");
  session.room_id = room == params.end() ? std::string() : decode_or_raw(room->second);
  Query query = read_query(request.target);
  session.publisher = query.role == "publisher";
  session.key = query.key.value_or("");
  // The PIN is shortened by base::cut_chars to 32 before the relay sees it.
  session.pin = std::string(base::cut_chars(query.pin.value_or(""), 32));
  session.port = follow_port(config, request.headers);
  session.remote = !request.peer.is_loopback_peer();
  session.peer_ip = request.peer.ip();
  // Decided here, while the parsed headers and peer are at hand; run_session only acts on the
  // result.
  session.early_refusal = refusal_before_split(config, request, session);

  HttpResponse res;
  // The upgrade callback runs with the upgraded stream; the lambda is mutable so that the session
  // and the relay can be moved into run_session.
  res.status = 101;
  res.upgrade = [relay = std::move(relay), session = std::move(session),
                 options](WebSocketUpgrade& upgrade) mutable {
    auto socket =
        std::make_shared<WebSocketWriter>(std::move(upgrade.stream), writer_options(options));
    // The shutdown hook holds only a weak pointer, so the registration kept on the socket does not
    // keep the socket alive. It posts to the socket's executor, so shut_down runs there rather
    // than on the thread that triggers shutdown.
    std::weak_ptr<WebSocketWriter> weak = socket;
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
