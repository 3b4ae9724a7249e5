#pragma once

#include <sys/socket.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

#include "base/unique_fd.h"

namespace harlowmere::core {

// Opens `socket` (an Asio socket or acceptor, closed) for `protocol` on a
// descriptor that is close-on-exec from its creation. Asio opens its sockets
// without the flag, so every child that another thread starts meanwhile (a
// web view's process, a helper the desktop spawns) would inherit them and keep
// a listener or a peer's connection alive after we close ours.
template <typename Socket, typename Protocol>
void open_close_on_exec(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
  base::UniqueFd fd(
      ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol()));
  if (!fd.valid()) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd.get(), ec);
  if (!ec) (void)fd.release();  // the socket closes it now
}

}  // namespace harlowmere::core
