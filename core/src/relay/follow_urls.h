#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace harlowmere::core {

// The computer's IPv4 address on its network, as text, or empty when it has
// none. Sends nothing.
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
