#include "net/http_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "base/unique_fd.h"
#include "net/close_on_exec.h"
#include "net/request_limits.h"
#include "net/runtime.h"
#include "net/websocket_upgrade.h"

namespace harlowmere::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::milliseconds kStoppingWriteGrace{1000};
// Long enough not to spin while descriptors are exhausted, short enough that a
// queued connection barely notices once one frees up.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// What the WebSocket handshake's answer names as its server.
constexpr std::string_view kServerName = "Harlowmere";

struct Server {
  std::shared_ptr<const HttpService> service;
  std::shared_ptr<ConnectionRegistry> registry;
  Runtime* runtime = nullptr;
  asio::thread_pool* blocking = nullptr;
  HttpServerLimits limits;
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
// Both touch it only on the connection's executor, its shard's one thread.
struct Connection {
  explicit Connection(beast::tcp_stream s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Reading a request or writing a response: waits that a shutdown cancels.
  bool waiting_on_peer = false;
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

// Answers a request that will not be served; the connection closes after it.
asio::awaitable<void> write_refusal(Connection& conn, const HttpResponse& res, bool head,
                                    unsigned version, std::chrono::milliseconds deadline) {
  conn.waiting_on_peer = true;
  conn.stream.expires_after(deadline);
  co_await write_response(conn.stream, res, head, false, version);
  conn.waiting_on_peer = false;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, tcp::socket socket) {
  auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(beast::tcp_stream(std::move(socket)));
  auto registration = server->registry->add([conn, executor] {
    asio::post(executor, [conn] {
      conn->stopping = true;
      if (!conn->waiting_on_peer) return;
      // A cancel reaches only a step pending on the socket: between two steps
      // of a composed read or write it finds none, and the next step would
      // then wait out the whole deadline on a peer that stopped reading. An
      // expired stream fails that next step at once.
      conn->stream.expires_after(std::chrono::milliseconds(0));
      // The socket may be closed already: a deadline that ran out closes it,
      // and this stop can be queued before the connection's coroutine, woken
      // by that close, ends and drops its registration.
      beast::error_code ignored;
      conn->stream.socket().cancel(ignored);
    });
  });
  beast::error_code ec;
  PeerAddress peer = to_peer(conn->stream.socket().remote_endpoint(ec));
  if (ec) co_return;

  const HttpService& service = *server->service;
  beast::flat_buffer buffer;
  try {
    while (!conn->stopping) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeadLimit);
      parser.body_limit(server->limits.body_limit);
      conn->waiting_on_peer = true;
      conn->stream.expires_after(server->limits.read_timeout);
      beast::error_code read_error;
      co_await http::async_read(conn->stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, read_error));
      conn->waiting_on_peer = false;
      conn->stream.expires_never();
      if (read_error) {
        // Only a request too large to read is answered; a peer that went away,
        // timed out or sent garbage ends its connection only.
        if (auto refusal = oversized_request_answer(read_error, server->limits.body_limit)) {
          co_await write_refusal(*conn, *refusal, false, 11, server->limits.write_timeout);
        }
        break;
      }
      BeastRequest req = parser.release();
      HttpRequest request = to_request(req, peer);
      auto refusal = ambiguous_request_answer(request);
      if (!refusal) refusal = bad_upgrade_answer(request);
      if (refusal) {
        co_await write_refusal(*conn, *refusal, request.method == "HEAD", req.version(),
                               server->limits.write_timeout);
        break;
      }

      HttpResponse res;
      if (service.is_blocking && service.is_blocking(request)) {
        // Bound to the pool, or the coroutine would resume on its own shard and
        // the handler would block a runtime thread after all.
        co_await asio::post(asio::bind_executor(*server->blocking, asio::use_awaitable));
        res = service.answer(request);
        co_await asio::post(executor, asio::use_awaitable);
      } else {
        res = service.answer(request);
      }

      if (res.upgrade && request.websocket_upgrade) {
        WsStream ws(std::move(conn->stream));
        // The library's own name and version would otherwise go out in the
        // handshake's answer.
        ws.set_option(
            beast::websocket::stream_base::decorator([](beast::websocket::response_type& answer) {
              answer.set(http::field::server, kServerName);
            }));
        WebSocketUpgrade upgrade(std::move(ws), std::move(req), server->registry, peer);
        res.upgrade(upgrade);
        co_return;
      }
      bool keep_alive = req.keep_alive() && !conn->stopping;
      conn->waiting_on_peer = true;
      // A response finished after the shutdown began still goes out, but a
      // stopping server does not wait long on a slow reader.
      conn->stream.expires_after(conn->stopping
                                     ? std::min(server->limits.write_timeout, kStoppingWriteGrace)
                                     : server->limits.write_timeout);
      co_await write_response(conn->stream, res, request.method == "HEAD", keep_alive,
                              req.version());
      conn->waiting_on_peer = false;
      if (!keep_alive) break;
    }
  } catch (const std::exception&) {
    // A peer that went away, timed out or sent garbage ends its connection only.
  }
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Accept failures that last until the process or the system frees descriptors
// or memory.
bool out_of_resources(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int code = ec.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// Takes the next connection with accept4, so its descriptor is close-on-exec
// from the start (Asio's own accept leaves the flag off). The listener is
// non-blocking: the coroutine waits for readiness, then accepts.
asio::awaitable<tcp::socket> accept_close_on_exec(tcp::acceptor& acceptor, asio::io_context& io,
                                                  beast::error_code& ec) {
  tcp::socket socket(io);
  for (;;) {
    base::UniqueFd fd(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.valid()) {
      socket.assign(acceptor.local_endpoint(ec).protocol(), fd.get(), ec);
      if (!ec) (void)fd.release();  // the socket closes it now
      co_return socket;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      co_return socket;
    }
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return socket;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server,
                                  std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<void> /*registration*/) {
  auto executor = co_await asio::this_coro::executor;
  auto backoff = std::make_shared<asio::steady_timer>(executor);
  // The registry's stop for the listener closes the acceptor on its executor.
  auto stop_token = server->registry->add([executor, acceptor, backoff] {
    asio::post(executor, [acceptor, backoff] {
      beast::error_code ignored;
      acceptor->close(ignored);
      backoff->cancel();
    });
  });

  bool exhausted = false;
  while (!server->registry->shutting_down()) {
    beast::error_code ec;
    // Each connection lives on one shard, which needs no strand: the shard
    // has one thread.
    tcp::socket socket = co_await accept_close_on_exec(*acceptor, server->runtime->io(), ec);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
      // A connection reset before it was taken fails alone; the server goes on.
      if (!out_of_resources(ec)) continue;
      // The connection stays queued, and every try fails at once until a
      // descriptor frees up: wait a little between tries.
      if (!exhausted) {
        std::fprintf(stderr,
                     "services: cannot accept connections (%s); trying again every %lld ms\n",
                     ec.message().c_str(), static_cast<long long>(kAcceptBackoff.count()));
      }
      exhausted = true;
      backoff->expires_after(kAcceptBackoff);
      beast::error_code ignored;
      co_await backoff->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    exhausted = false;
    auto socket_executor = socket.get_executor();
    asio::co_spawn(socket_executor, serve_connection(server, std::move(socket)), asio::detached);
  }
  // Both the listener's and the caller's registrations drop here.
}

}  // namespace

base::Result<tcp::acceptor> bind_listener(asio::io_context& io, const std::string& host,
                                          uint16_t port) {
  using R = base::Result<tcp::acceptor>;
  tcp::resolver resolver(io);
  beast::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec || results.empty()) return R::failure("could not resolve to any address");
  beast::error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(io);
    beast::error_code step;
    open_close_on_exec(acceptor, entry.endpoint().protocol(), step);
    if (!step) acceptor.set_option(asio::socket_base::reuse_address(true), step);
    if (!step) acceptor.bind(entry.endpoint(), step);
    if (!step) acceptor.listen(128, step);
    // The accept loop waits for readiness and then takes connections itself.
    if (!step) acceptor.native_non_blocking(true, step);
    if (!step) return acceptor;
    last = step;
  }
  return R::failure(last.message());
}

void serve_http(Runtime& runtime, tcp::acceptor acceptor,
                std::shared_ptr<const HttpService> service,
                std::shared_ptr<ConnectionRegistry> registry, std::shared_ptr<void> registration,
                HttpServerLimits limits) {
  auto server = std::make_shared<Server>();
  server->service = std::move(service);
  server->registry = std::move(registry);
  server->runtime = &runtime;
  server->blocking = &runtime.blocking();
  server->limits = limits;
  // On a strand of the listener's own context, so its stop and its accepts
  // never race.
  auto& listener_io = static_cast<asio::io_context&>(acceptor.get_executor().context());
  asio::co_spawn(asio::make_strand(listener_io),
                 accept_loop(server, std::make_shared<tcp::acceptor>(std::move(acceptor)),
                             std::move(registration)),
                 asio::detached);
}

}  // namespace harlowmere::core
