#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace harlowmere::core {

// The computer's IPv4 address on its network. `direct`: no route leads
// beyond the links the computer is on (no default route), so the address
// was taken from a link itself: only devices on that same link reach it.
struct LanAddress {
  std::string ip;  // empty when the computer has none
  bool direct = false;
};

// One IPv4 address of a network interface, as the system lists them.
struct InterfaceAddress {
  std::string ip;
  bool up = false;
  bool loopback = false;
};

// The address the route out of the computer leaves from (`routed`, empty
// without such a route); else the first address of an interface that is up
// and not the loopback, one that is not link-local (169.254.x.x) first.
LanAddress choose_lan_address(const std::string& routed,
                              const std::vector<InterfaceAddress>& interfaces);

// choose_lan_address over this computer's route and interfaces. Sends nothing.
LanAddress find_lan_address();

// find_lan_address's address alone.
std::string lan_address();

// Where follow addresses get the computer's network address; tests inject it.
using LanAddressFn = std::function<std::string()>;

// The addresses where phones follow `room_id`: the loopback address when the
// services only listen locally, else the computer's network address from
// `lookup` (a loopback or unspecified answer counts as none), or nothing when
// it has none.
std::vector<std::string> follow_urls(uint16_t port, std::string_view room_id, bool local_only,
                                     const LanAddressFn& lookup = lan_address);

}  // namespace harlowmere::core
