#pragma once

#include <cstdint>
#include <string_view>

namespace harlowmere::core {

// The relay's limits; fixed defaults with no environment override.
struct RelayLimits {
  uint64_t max_rooms = 20;
  uint64_t max_viewers = 500;
  uint64_t history = 500;
  uint64_t message_bytes = 32768;
  double publisher_per_second = 60.0;
  uint64_t idle_hours = 2;
  uint64_t max_hours = 24;
};

// The setup test room's presenter key when HARLOWMERE_TEST_ROOM_KEY is unset.
inline constexpr std::string_view kDefaultTestRoomKey = "probe-word-plain-by-larks-5839";

}  // namespace harlowmere::core
