/*
 * Works out the addresses phones use to follow a room. find_lan_address feeds two system probes
 * into choose_lan_address, which prefers the first probe's answer. One probe is the source address
 * of the outgoing route; the other is the list of IPv4 interface addresses. follow_urls builds one
 * follow address from a port, a room id and either loopback or a looked-up address.
 * test_room_follow_urls applies it to the configured test room.
 */
#include "relay/follow_urls.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "policy/request_guard.h"
#include "relay/relay.h"

namespace harlowmere::core {

namespace {

std::string routed_address() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Every failure along the way yields "", which choose_lan_address reads as no route.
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

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // If the list can't be read, the result is empty, leaving choose_lan_address only the routed
  // address.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Only IPv4 entries with an address are kept. One interface may yield several entries, each
    // with its own up and loopback flags.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    out.push_back({text, (entry->ifa_flags & IFF_UP) != 0, (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

LanAddress choose_lan_address(const std::string& routed,
                              const std::vector<InterfaceAddress>& interfaces) {
  // The routed address wins unless it is loopback or unspecified, and it is reported as not
  // `direct`.
  if (!routed.empty() && !routed.starts_with("127.") && routed != "0.0.0.0") return {routed, false};
  // Without a way out, an address on a link still lets a phone on that
  // link follow: a cable between two computers, a hotspot without internet.
  const InterfaceAddress* link_local = nullptr;
  for (const InterfaceAddress& candidate : interfaces) {
    if (!candidate.up || candidate.loopback || candidate.ip.starts_with("127.") ||
        candidate.ip == "0.0.0.0") {
      continue;
    }
    if (!candidate.ip.starts_with("169.254.")) return {candidate.ip, true};
    if (link_local == nullptr) link_local = &candidate;
  }
  if (link_local != nullptr) return {link_local->ip, true};
  // No usable address gives an empty ip with `direct` false.
  return {};
}

LanAddress find_lan_address() {
  return choose_lan_address(routed_address(), interface_addresses());
}

std::string lan_address() { return find_lan_address().ip; }

std::vector<std::string> follow_urls(uint16_t port, std::string_view room_id, bool local_only,
                                     const LanAddressFn& lookup) {
  // In local-only mode, `lookup` is never called.
  if (local_only) return {fmt::format("http://127.0.0.1:{}/follow/{}", port, room_id)};
  std::string ip = lookup();
  // An address phones could not reach yields no addresses at all rather than a wrong one.
  if (ip.empty() || ip.starts_with("127.") || ip == "0.0.0.0") return {};
  return {fmt::format("http://{}:{}/follow/{}", ip, port, room_id)};
}

std::vector<std::string> test_room_follow_urls(const ServicesAccess& access) {
  return follow_urls(access.port, kTestRoomId, is_local_host(access.host));
}

}  // namespace harlowmere::core
