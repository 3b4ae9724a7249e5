#pragma once

#include <functional>
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/frame_gate.h"
#include "net/http_message.h"

namespace harlowmere::core {

using WsStream = boost::beast::websocket::stream<FrameGateStream>;
using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

class ConnectionRegistry;

// A connection handed over to a WebSocket handler. The handler accepts the
// upgrade with `request` on `stream` and keeps the registration alive for as
// long as the socket lives, so a server shutdown can close it with 1001 and
// knows when it has ended.
class WebSocketUpgrade {
 public:
  WebSocketUpgrade(WsStream stream, BeastRequest request,
                   std::shared_ptr<ConnectionRegistry> registry, PeerAddress peer)
      : stream(std::move(stream)),
        request(std::move(request)),
        peer(peer),
        registry_(std::move(registry)) {}

  WsStream stream;
  BeastRequest request;
  PeerAddress peer;

  // `close` runs (on any thread) when the server shuts down; it should close
  // the socket with code 1001 on the socket's own executor. The socket counts
  // as open until the returned handle is dropped.
  std::shared_ptr<void> on_shutdown(std::function<void()> close);

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
};

}  // namespace harlowmere::core
