#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "net/sender.h"

namespace harlowmere::core {

// A normalised object as the relay keeps and forwards it: the value for the
// room's own decisions, and its JSON text written once for every viewer.
struct StoredObject {
  nlohmann::json value;
  std::shared_ptr<const std::string> text;

  static StoredObject from(nlohmann::json value);
};

// Wrong PINs of one peer address in one room, so a short PIN cannot be tried
// through, while one peer's guesses lock out no one else.
struct PinAttempts {
  base::MonoTime window_start{};
  uint32_t wrong = 0;
  std::optional<base::MonoTime> locked_until;
};

// One room of the relay. Every field is guarded by the relay lock.
struct Room {
  std::string pin;
  std::deque<std::pair<std::string, StoredObject>> bubbles;  // oldest first
  base::MonoTime opened_at{};
  std::optional<base::MonoTime> presenter_left_at;
  StoredObject meta;
  std::optional<StoredObject> live;
  std::map<uint64_t, std::shared_ptr<Sender>> viewers;
  std::set<uint64_t> remote_viewers;
  std::array<unsigned char, 32> key_hash{};
  uint64_t presenter_id = 0;
  std::shared_ptr<Sender> presenter;
  bool presenter_local = false;                     // the presenter's peer is this computer
  std::map<std::string, PinAttempts> pin_attempts;  // by peer address
  // The snapshot of the current state, written once for every viewer that
  // joins before the state changes; empty once any of it changes.
  std::shared_ptr<const std::string> snapshot;
};

// A presenter's allowance of messages; owned by its session.
struct TokenBucket {
  double tokens = 0;
  double rate = 0;
  base::MonoTime last{};
};

// One room as the overlay's room list sees it.
struct RoomListing {
  base::MonoTime opened_at{};
  std::string room;
  std::string pin;
  std::string title;
  std::string state;
  bool presenter = false;
  // The presenter's peer is this computer; false without a presenter.
  bool local = false;
};

// Why a socket was not admitted: the optional JSON message is sent first,
// then the close.
struct Refusal {
  std::optional<std::string> message;
  uint16_t code = 0;
  std::string reason;

  bool operator==(const Refusal&) const = default;
};

}  // namespace harlowmere::core
