#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.h"
#include "net/connection_registry.h"
#include "net/http_message.h"

namespace harlowmere::core {

class Runtime;

// How long one connection may spend on each step, and how much it may send.
struct HttpServerLimits {
  // Waiting for a request to arrive whole.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  // Writing one response: a peer that stops reading is dropped after this.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  std::size_t body_limit = std::size_t{1} << 20;
};

// What a server answers with. `answer` runs on the blocking pool for the
// requests that `is_blocking` marks, on the connection's strand otherwise. A
// response with `upgrade` set takes a WebSocket upgrade request's connection.
struct HttpService {
  std::function<HttpResponse(const HttpRequest&)> answer;
  std::function<bool(const HttpRequest&)> is_blocking;
};

// Resolves host:port and listens on the first address that accepts (address
// reuse on, backlog 128). Blocks on the system's resolver, so callers run it
// on the blocking pool. Fails with the system's text for the last address's
// error, or "could not resolve to any address".
base::Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::io_context& io,
                                                           const std::string& host, uint16_t port);

// Accepts connections on `acceptor` (made on one of the runtime's shards) and serves each on one of
// the runtime's shards, in turn, until `registry` shuts down; blocking answers run on the runtime's
// pool. Shutting down closes the listener and cancels every read and write in progress; a request
// being answered finishes and its connection then closes. `registration` is held until the accept
// loop ends.
void serve_http(Runtime& runtime, boost::asio::ip::tcp::acceptor acceptor,
                std::shared_ptr<const HttpService> service,
                std::shared_ptr<ConnectionRegistry> registry, std::shared_ptr<void> registration,
                HttpServerLimits limits = {});

}  // namespace harlowmere::core
