#include "relay/follow_urls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "policy/request_guard.h"
#include "relay/relay.h"

namespace harlowmere::core {

std::string lan_address() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::string();
  std::string ip;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(1);
  ::inet_pton(AF_INET, "10.255.255.255", &probe.sin_addr);
  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // Connecting a UDP socket sends nothing; it only makes the system pick the
  // outgoing interface, whose address is the one phones can reach.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
    ip = text;
  }
  return ip;
}

std::vector<std::string> follow_urls(uint16_t port, std::string_view room_id, bool local_only,
                                     const LanAddressFn& lookup) {
  if (local_only) return {fmt::format("http://127.0.0.1:{}/follow/{}", port, room_id)};
  std::string ip = lookup();
  if (ip.empty() || ip.starts_with("127.") || ip == "0.0.0.0") return {};
  return {fmt::format("http://{}:{}/follow/{}", ip, port, room_id)};
}

std::vector<std::string> test_room_follow_urls(const ServicesAccess& access) {
  return follow_urls(access.port, kTestRoomId, is_local_host(access.host));
}

}  // namespace harlowmere::core
