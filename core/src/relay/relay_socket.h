#pragma once

#include <chrono>
#include <cstddef>

#include <memory>

#include "net/http_message.h"
#include "net/router.h"
#include "policy/services_access.h"
#include "relay/relay.h"

namespace harlowmere::core {

// How each relay socket guards against slow and silent peers.
struct RelaySocketOptions {
  // Bytes of text that may wait in one socket's queue before the socket is
  // closed with "fell behind" (the follower reconnects and resynchronises).
  std::size_t queue_bytes = std::size_t{4} << 20;
  // A ping goes out after half of this without any incoming data; a peer that
  // still sends nothing by the end of it is dropped.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // How long a queued close may take before the socket is torn down: a
  // reader that is merely slow still gets its close frame; one that stopped
  // reading is dropped.
  std::chrono::milliseconds close_grace = std::chrono::seconds(10);
  // The same when the services stop, which must not wait on stalled readers.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(1);
};

// The handler of GET /ws/:room: takes the connection over as a relay socket
// (presenter or viewer by the query's `role`). A request that is not a
// WebSocket upgrade gets 426.
HttpResponse relay_upgrade(std::shared_ptr<Relay> relay, const ServicesAccess& access,
                           const HttpRequest& request, const RouteParams& params,
                           const RelaySocketOptions& options = {});

// Whether a presenter's page may publish: pages these services served
// themselves, and pages on the allowed list. No Origin (not a browser) passes.
bool publisher_origin_allowed(const ServicesAccess& config, const Headers& headers);

// The port for follow addresses: the one in the Host header when it has a
// valid one, else the services' port.
uint16_t follow_port(const ServicesAccess& config, const Headers& headers);

}  // namespace harlowmere::core
