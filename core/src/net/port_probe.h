#pragma once

#include <cstdint>
#include <string>

namespace harlowmere::core {

// Whether a listening socket can be bound on host:port right now (address
// reuse on, backlog 128); the socket is closed again at once.
bool can_listen(const std::string& host, uint16_t port);

}  // namespace harlowmere::core
