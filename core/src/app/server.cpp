#include "app/server.h"

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>

#include "app/routes.h"
#include "net/runtime.h"
#include "net/websocket_upgrade.h"
#include "policy/request_guard.h"

namespace harlowmere::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kSweepEvery = std::chrono::seconds(60);
constexpr auto kReadTimeout = std::chrono::seconds(60);
constexpr std::size_t kBodyLimit = 1 << 20;

struct Server {
  ServicesState state;
  Router router;
  std::shared_ptr<ConnectionRegistry> registry;
  asio::thread_pool* blocking = nullptr;

  HttpResponse answer(const HttpRequest& request) const {
    return request_guard(*state.config, request,
                         [this](const HttpRequest& r) { return router.handle(r); });
  }
};

PeerAddress to_peer(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v4()) return PeerAddress::v4_address(address.to_v4().to_bytes(), endpoint.port());
  return PeerAddress::v6_address(address.to_v6().to_bytes(), endpoint.port());
}

HttpRequest to_request(const BeastRequest& req, const PeerAddress& peer) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) out.headers.add(field.name_string(), field.value());
  out.body = req.body();
  out.peer = peer;
  out.websocket_upgrade = beast::websocket::is_upgrade(req);
  return out;
}

// The connection's socket, shared with the stop callback that a shutdown runs.
struct Connection {
  explicit Connection(beast::tcp_stream s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool reading = false;
  bool stopping = false;
};

asio::awaitable<void> write_response(beast::tcp_stream& stream, const HttpResponse& res, bool head,
                                     bool keep_alive, unsigned version) {
  if (head) {
    http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
    for (const auto& [name, value] : res.headers.fields()) out.insert(name, value);
    out.content_length(res.body.size());
    out.keep_alive(keep_alive);
    co_await http::async_write(stream, out, asio::use_awaitable);
    co_return;
  }
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (const auto& [name, value] : res.headers.fields()) out.insert(name, value);
  out.body() = res.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  co_await http::async_write(stream, out, asio::use_awaitable);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, tcp::socket socket) {
  auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(beast::tcp_stream(std::move(socket)));
  auto registration = server->registry->add([conn, executor] {
    asio::post(executor, [conn] {
      conn->stopping = true;
      if (conn->reading) conn->stream.socket().cancel();
    });
  });
  beast::error_code ec;
  PeerAddress peer = to_peer(conn->stream.socket().remote_endpoint(ec));
  if (ec) co_return;

  beast::flat_buffer buffer;
  try {
    while (!conn->stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      conn->reading = true;
      conn->stream.expires_after(kReadTimeout);
      co_await http::async_read(conn->stream, buffer, parser, asio::use_awaitable);
      conn->reading = false;
      conn->stream.expires_never();
      BeastRequest req = parser.release();
      HttpRequest request = to_request(req, peer);

      HttpResponse res;
      if (server->router.is_blocking(request)) {
        // Bound to the pool, or the coroutine would resume on its own strand and
        // the handler would block a runtime thread after all.
        co_await asio::post(asio::bind_executor(*server->blocking, asio::use_awaitable));
        res = server->answer(request);
        co_await asio::post(executor, asio::use_awaitable);
      } else {
        res = server->answer(request);
      }

      if (res.upgrade && request.websocket_upgrade) {
        WebSocketUpgrade upgrade(WsStream(std::move(conn->stream)), std::move(req),
                                 server->registry, peer);
        res.upgrade(upgrade);
        co_return;
      }
      bool keep_alive = req.keep_alive() && !conn->stopping;
      co_await write_response(conn->stream, res, request.method == "HEAD", keep_alive,
                              req.version());
      if (!keep_alive) break;
    }
  } catch (const std::exception&) {
    // A peer that went away, timed out or sent garbage ends its connection only.
  }
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> sweep_rooms_forever(std::shared_ptr<Relay> relay,
                                          std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    timer->expires_after(kSweepEvery);
    co_await timer->async_wait(asio::use_awaitable);
    relay->sweep_rooms();
  }
}

// Resolves host:port and listens on the first address that accepts. Runs on
// the blocking pool: resolving a name may wait on the system's resolver.
tcp::acceptor bind_listener(asio::io_context& io, const ServicesConfig& config) {
  tcp::resolver resolver(io);
  beast::error_code ec;
  auto results = resolver.resolve(config.host, std::to_string(config.port), ec);
  if (ec || results.empty()) throw std::runtime_error("could not resolve to any address");
  beast::error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(io);
    beast::error_code step;
    acceptor.open(entry.endpoint().protocol(), step);
    if (!step) acceptor.set_option(asio::socket_base::reuse_address(true), step);
    if (!step) acceptor.bind(entry.endpoint(), step);
    if (!step) acceptor.listen(128, step);
    if (!step) return acceptor;
    last = step;
  }
  throw beast::system_error(last);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server,
                                  std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<void> /*task_registration*/) {
  auto executor = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(executor.context());
  // The registry's stop for the listener closes the acceptor on its executor.
  auto stop_token = server->registry->add([executor, acceptor] {
    asio::post(executor, [acceptor] {
      beast::error_code ignored;
      acceptor->close(ignored);
    });
  });
  auto timer = std::make_shared<asio::steady_timer>(executor);
  asio::co_spawn(executor, sweep_rooms_forever(server->state.relay, timer), asio::detached);

  while (!server->registry->shutting_down()) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(
        asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
      continue;  // a failed accept (descriptor limit, reset) must not end the server
    }
    auto socket_executor = socket.get_executor();
    asio::co_spawn(socket_executor, serve_connection(server, std::move(socket)), asio::detached);
  }
  timer->cancel();
  // Both the listener's and the task's registrations drop here.
}

}  // namespace

std::shared_ptr<ConnectionRegistry> run_services(
    Runtime& runtime, ServicesState state, std::function<void(std::optional<uint16_t>)> ready) {
  auto server = std::make_shared<Server>();
  server->state = std::move(state);
  server->registry = std::make_shared<ConnectionRegistry>();
  server->blocking = &runtime.blocking();
  // The task counts as a connection until it ends, so waiting on the registry
  // waits for the listener too.
  auto registration = server->registry->add(nullptr);
  asio::io_context& io = runtime.io();
  asio::post(runtime.blocking(), [server, ready = std::move(ready), registration, &io] {
    std::shared_ptr<tcp::acceptor> acceptor;
    try {
      acceptor = std::make_shared<tcp::acceptor>(bind_listener(io, *server->state.config));
      uint16_t port = acceptor->local_endpoint().port();
      if (port != server->state.config->port) {
        ServicesConfig bound = *server->state.config;
        bound.port = port;
        server->state.config = std::make_shared<const ServicesConfig>(std::move(bound));
      }
    } catch (const boost::system::system_error& e) {
      std::fprintf(stderr, "services stopped: %s\n", e.code().message().c_str());
      ready(std::nullopt);
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "services stopped: %s\n", e.what());
      ready(std::nullopt);
      return;
    }
    server->router = build_routes(server->state, *server->blocking);
    ready(server->state.config->port);
    asio::co_spawn(asio::make_strand(io), accept_loop(server, std::move(acceptor), registration),
                   asio::detached);
  });
  return server->registry;
}

}  // namespace harlowmere::core
