#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "net/sender.h"
#include "policy/services_access.h"
#include "relay/follow_urls.h"
#include "relay/message.h"
#include "relay/relay_close.h"
#include "relay/relay_limits.h"
#include "relay/room.h"

namespace harlowmere::core {

inline constexpr std::string_view kTestRoomId = "setup-test-room-0001";
inline constexpr std::string_view kNoRoomForTest = "The relay has no room for a test.";

// Wrong viewer PINs allowed per room and peer address within the window before
// the room stops checking that peer's PINs for the lock-out time. Ten a minute, then five minutes
// of refusals, keeps a 4-digit PIN out of reach within a room's lifetime.
inline constexpr uint32_t kWrongPinLimit = 10;
inline constexpr std::chrono::seconds kWrongPinWindow{60};
inline constexpr std::chrono::minutes kWrongPinLockout{5};

// 8 to 64 bytes, each an ASCII letter, digit, "_" or "-".
bool valid_room_id(std::string_view room_id);

// The follow addresses of the setup test room for these services.
std::vector<std::string> test_room_follow_urls(const ServicesAccess& access);

// The rooms that presenters publish to and phones follow. One lock guards all
// rooms; it is never held across I/O, and every message of a room is queued on
// its viewers' senders under it, so all viewers see one order.
class Relay {
 public:
  explicit Relay(RelayLimits limits, std::string test_room_key = std::string(kDefaultTestRoomKey),
                 std::shared_ptr<const base::Clock> clock = base::Clock::steady());
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  const RelayLimits& limits() const { return limits_; }

  // 1, 2, 3, ...: never reused while the relay lives.
  uint64_t next_connection_id();

  // None when admitted (the "info" message is then queued on `sender`).
  // `local` is true when the presenter's peer is this computer (loopback);
  // the room's listing carries it while this presenter holds the room.
  std::optional<Refusal> admit_presenter(const std::string& room_id, std::string_view key,
                                         const std::string& pin, uint64_t connection_id,
                                         std::shared_ptr<Sender> sender,
                                         const std::vector<std::string>& urls, bool local);
  // None when admitted (the "snapshot" is then queued on `sender`). `remote`
  // is true when the peer is not on this computer; `peer_ip` is the peer's
  // address, by which wrong PINs are counted.
  std::optional<Refusal> admit_viewer(const std::string& room_id, const std::string& pin,
                                      uint64_t connection_id, std::shared_ptr<Sender> sender,
                                      bool remote, const std::string& peer_ip);

  void presenter_left(const std::string& room_id, uint64_t connection_id);
  void viewer_left(const std::string& room_id, uint64_t connection_id);

  // One text message of presenter `connection_id`; applied only while that
  // connection is still the room's presenter.
  void apply_publisher_message(const std::string& room_id, uint64_t connection_id,
                               std::string_view text);

  TokenBucket new_token_bucket() const;
  bool take_token(TokenBucket& bucket) const;

  // Closes rooms past their idle or total lifetime, viewers and presenter alike.
  void sweep_rooms();

  std::size_t room_count() const;
  // Calls `visit` once per room under the relay lock; `visit` must not block
  // or call back into the relay.
  void next_room_summary(const std::function<void(const RoomListing&)>& visit) const;

  // Ok when the test room exists afterwards, else the sentence.
  base::Status open_test_room();
  void publish_to_test_room(const nlohmann::json& message);
  std::size_t test_room_remote_viewers() const;

 private:
  using Rooms = std::unordered_map<std::string, Room>;

  // Writers to start once the relay lock is released.
  using Wakes = std::vector<std::shared_ptr<Sender>>;

  Room new_room(std::string pin, std::string_view key) const;
  void apply_locked(Room& room, const StoredObject& message, Wakes& wakes);
  static void fan_out_locked(const Room& room, const std::shared_ptr<const std::string>& text,
                             Wakes& wakes);
  static void flush(Wakes& wakes);
  void send_viewer_count_locked(const Room& room);
  void count_wrong_pin_locked(Room& room, const std::string& peer_ip, base::MonoTime now);

  const RelayLimits limits_;
  const std::string test_room_key_;
  const std::shared_ptr<const base::Clock> clock_;

  mutable std::mutex mutex_;
  Rooms rooms_;

  std::mutex connection_mutex_;
  uint64_t next_connection_ = 0;
};

}  // namespace harlowmere::core
