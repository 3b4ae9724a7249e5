#include "relay/relay.h"

namespace harlowmere::core {

std::size_t Relay::room_count() const {
  std::lock_guard lock(mutex_);
  return 0;
}

void Relay::sweep_rooms() {}

}  // namespace harlowmere::core
