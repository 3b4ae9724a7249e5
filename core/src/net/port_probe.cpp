/*
 * Checks whether host:port can be listened on by opening, binding and listening on each resolved
 * address in turn, returning true at the first that succeeds; that acceptor is closed as it leaves
 * scope.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/close_on_exec.h"
#include "net/port_probe.h"

namespace harlowmere::core {

bool can_listen(const std::string& host, uint16_t port) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return false;
  // An empty result list falls through to false.
  for (const auto& entry : results) {
    tcp::acceptor acceptor(io);
    open_close_on_exec(acceptor, entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(128, ec);
    if (!ec) return true;
  }
  return false;
}

}  // namespace harlowmere::core
