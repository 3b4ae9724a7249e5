/*
 * Keeps relay rooms in one map under `mutex_`. Presenters open or take over a room with a key,
 * viewers join with a PIN when the room has one, and presenter messages are normalised, applied to
 * the room and fanned out to its viewers. Methods named `_locked` expect `mutex_` to be held.
 * Fan-out only queues while locked and collects the senders whose writers must start; flush starts
 * them after the lock is released. Each room caches its snapshot text, resets it whenever its
 * state or PIN changes and rebuilds it when a viewer joins. sweep_rooms ends rooms that are too
 * old or left idle.
 */
#include "relay/relay.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/sha256.h"
#include "base/utf8.h"

namespace harlowmere::core {

namespace {

using nlohmann::json;

json stopped_meta() { return {{"t", "meta"}, {"title", ""}, {"state", "stopped"}}; }

// Only the first six characters of a room id reach the log.
std::string room_label(std::string_view room_id) { return std::string(room_id.substr(0, 6)); }

bool same_bytes(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ. Sizes are compared first, so
  // texts of different lengths return at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool valid_room_id(std::string_view room_id) {
  // Accepted ids have 8 to 64 characters, each an ASCII letter, a digit, '_' or '-'.
  if (room_id.size() < 8 || room_id.size() > 64) return false;
  return std::all_of(room_id.begin(), room_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Relay::Relay(RelayLimits limits, std::string test_room_key,
             std::shared_ptr<const base::Clock> clock)
    : limits_(limits), test_room_key_(std::move(test_room_key)), clock_(std::move(clock)) {}

uint64_t Relay::next_connection_id() {
  std::lock_guard lock(connection_mutex_);
  // Connection ids start at 1 and only grow. They use their own mutex, apart from the rooms.
  return ++next_connection_;
}

Room Relay::new_room(std::string pin, std::string_view key) const {
  Room room;
  room.pin = std::move(pin);
  // Only the SHA-256 of the key is kept in the room.
  room.key_hash = base::sha256(key);
  room.opened_at = clock_->now();
  // A new room starts with stopped meta, no live line and no bubbles.
  room.meta = StoredObject::from(stopped_meta());
  return room;
}

std::optional<Refusal> Relay::admit_presenter(const std::string& room_id, std::string_view key,
                                              const std::string& pin, uint64_t connection_id,
                                              std::shared_ptr<Sender> sender,
                                              const std::vector<std::string>& urls, bool local) {
  using namespace relay_close;
  // The key length is counted in characters before any lock: a 15-character key is refused even
  // for an existing room.
  if (base::count_chars(key) < 16)
    return Refusal{std::nullopt, kBadKey, std::string(kShortKeyReason)};
  const auto given_hash = base::sha256(key);
  bool opened = false;
  {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(room_id);
    if (it == rooms_.end()) {
      // max_rooms limits only new rooms; a presenter can still rejoin an existing room when the
      // map is full.
      if (rooms_.size() >= limits_.max_rooms) {
        return Refusal{std::nullopt, kTooMany, std::string(kTooManyRoomsReason)};
      }
      // A newly opened room takes this presenter's key, so the comparison below passes for it.
      it = rooms_.emplace(room_id, new_room(pin, key)).first;
      opened = true;
    }
    Room& room = it->second;
    // OR-ing the XOR of every byte compares the whole hash without stopping early.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given_hash.size(); ++i)
      difference |= given_hash[i] ^ room.key_hash[i];
    if (difference != 0) return Refusal{std::nullopt, kBadKey, std::string(kWrongKeyReason)};

    // The snapshot's needsPin depends on the PIN, so a changed PIN invalidates the cache; the
    // newest presenter's PIN then replaces the room's.
    if (room.pin != pin) room.snapshot.reset();
    room.pin = pin;
    if (room.presenter) {
      // The replaced presenter is sent a close. Its later messages and its presenter_left call are
      // then ignored, because presenter_id now holds the new id.
      room.presenter->send(OutgoingMessage::make_close(kTakenOver, std::string(kTakenOverReason)));
    }
    room.presenter = sender;
    room.presenter_id = connection_id;
    room.presenter_local = local;
    room.presenter_left_at.reset();

    json limits = {
        {"max_rooms", limits_.max_rooms},
        {"max_viewers", limits_.max_viewers},
        {"history", limits_.history},
        {"message_bytes", limits_.message_bytes},
        {"publisher_per_second", std::isfinite(limits_.publisher_per_second)
                                     ? json(limits_.publisher_per_second)
                                     : json(nullptr)},
        {"idle_hours", limits_.idle_hours},
        {"max_hours", limits_.max_hours},
    };
    json info = {{"t", "info"},
                 {"room", room_id},
                 {"viewers", room.viewers.size()},
                 {"urls", urls},
                 {"limits", std::move(limits)}};
    sender->send(OutgoingMessage::make_data(dump_message(info)));
  }
  // The log line is written after the lock is released.
  if (opened) std::fprintf(stderr, "room %s... opened\n", room_label(room_id).c_str());
  return std::nullopt;
}

std::optional<Refusal> Relay::admit_viewer(const std::string& room_id, const std::string& pin,
                                           uint64_t connection_id, std::shared_ptr<Sender> sender,
                                           bool remote, const std::string& peer_ip) {
  using namespace relay_close;
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) {
    // For an unknown room, the refusal carries a "wait" message for the viewer along with the
    // close.
    return Refusal{dump_message(json{{"t", "wait"}}), kNoRoom, std::string(kNoRoomReason)};
  }
  Room& room = it->second;
  if (!room.pin.empty()) {
    base::MonoTime now = clock_->now();
    auto found = room.pin_attempts.find(peer_ip);
    // While a peer is locked out, every attempt is refused, even one with the right PIN. An
    // expired lock-out is erased, so counting starts afresh.
    if (found != room.pin_attempts.end() && found->second.locked_until) {
      if (now < *found->second.locked_until) {
        return Refusal{std::nullopt, kTooMany, std::string(kTooManyPinsReason)};
      }
      room.pin_attempts.erase(found);
    }
    if (!same_bytes(pin, room.pin)) {
      // An empty PIN counts as asking for the prompt, not as a wrong guess. "bad" tells the viewer
      // whether it sent a wrong one.
      if (!pin.empty()) count_wrong_pin_locked(room, peer_ip, now);
      json auth = {{"t", "auth"}, {"need", "pin"}, {"bad", !pin.empty()}};
      return Refusal{dump_message(auth), kForbidden, std::string(kPinNeededReason)};
    }
  }
  // Capacity is checked only after the PIN, so a full room still reports a wrong PIN first.
  if (room.viewers.size() >= limits_.max_viewers) {
    return Refusal{std::nullopt, kTooMany, std::string(kRoomFullReason)};
  }
  room.viewers[connection_id] = sender;
  if (remote) room.remote_viewers.insert(connection_id);
  send_viewer_count_locked(room);
  // The snapshot is built once and shared by every viewer who joins until the room changes.
  if (!room.snapshot) room.snapshot = std::make_shared<const std::string>(snapshot_text(room));
  // The room's limits bound its history, which may pass the viewer's queue
  // cap: only the captions that follow it count as falling behind.
  sender->send(OutgoingMessage::make_catch_up(room.snapshot));
  return std::nullopt;
}

void Relay::count_wrong_pin_locked(Room& room, const std::string& peer_ip, base::MonoTime now) {
  // Peers whose window and lock-out are over are forgotten, so the map holds
  // only the peers guessing now.
  std::erase_if(room.pin_attempts, [&](const auto& entry) {
    const PinAttempts& a = entry.second;
    // Locked entries are forgotten once their lock-out ends; unlocked ones once their window has
    // passed.
    return a.locked_until ? now >= *a.locked_until : now - a.window_start > kWrongPinWindow;
  });
  PinAttempts& attempts = room.pin_attempts[peer_ip];
  // A window opens with a peer's first wrong guess. The kWrongPinLimit-th wrong guess inside one
  // window locks the peer until now plus kWrongPinLockout and restarts the count at 0.
  if (attempts.wrong == 0 || now - attempts.window_start > kWrongPinWindow) {
    attempts.window_start = now;
    attempts.wrong = 0;
  }
  if (++attempts.wrong >= kWrongPinLimit) {
    attempts.locked_until = now + kWrongPinLockout;
    attempts.wrong = 0;
  }
}

void Relay::send_viewer_count_locked(const Room& room) {
  // The count only goes to a connected presenter; a presenter who joins later gets it in its info
  // message.
  if (!room.presenter) return;
  room.presenter->send(
      OutgoingMessage::make_data(dump_message(json{{"t", "viewers"}, {"n", room.viewers.size()}})));
}

void Relay::presenter_left(const std::string& room_id, uint64_t connection_id) {
  Wakes wakes;
  {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return;
    Room& room = it->second;
    // A presenter that was already replaced has a different id, so its departure leaves the new
    // presenter untouched.
    if (!room.presenter || room.presenter_id != connection_id) return;
    room.presenter.reset();
    room.presenter_local = false;
    room.presenter_left_at = clock_->now();
    // The room keeps its current meta with the state forced to "stopped", and viewers receive that
    // meta.
    json meta = room.meta.value;
    meta["state"] = "stopped";
    room.meta = StoredObject::from(std::move(meta));
    room.snapshot.reset();
    fan_out_locked(room, room.meta.text, wakes);
  }
  flush(wakes);
}

void Relay::fan_out_locked(const Room& room, const std::shared_ptr<const std::string>& text,
                           Wakes& wakes) {
  // queue returns true when the viewer's writer is idle and must be started; those starts happen
  // in flush, outside the lock.
  wakes.reserve(wakes.size() + room.viewers.size());
  for (const auto& [id, viewer] : room.viewers) {
    if (viewer->queue(OutgoingMessage::make_data(text))) wakes.push_back(viewer);
  }
}

void Relay::flush(Wakes& wakes) { flush_senders(wakes); }

void Relay::viewer_left(const std::string& room_id, uint64_t connection_id) {
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return;
  // Erasing an unknown id changes nothing, but the count is sent anyway.
  it->second.viewers.erase(connection_id);
  it->second.remote_viewers.erase(connection_id);
  send_viewer_count_locked(it->second);
}

void Relay::apply_publisher_message(const std::string& room_id, uint64_t connection_id,
                                    std::string_view text) {
  // Parsing happens before the lock, so the lock covers only the state change.
  std::optional<StoredObject> message = normalise_publisher_message(text, limits_.message_bytes);
  if (!message) return;
  Wakes wakes;
  {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(room_id);
    // A replaced or swept presenter must not write into a room that is no
    // longer its own, even one opened again under the same id.
    if (it == rooms_.end() || !it->second.presenter || it->second.presenter_id != connection_id) {
      return;
    }
    apply_locked(it->second, *message, wakes);
  }
  flush(wakes);
}

void Relay::apply_locked(Room& room, const StoredObject& message, Wakes& wakes) {
  // Every applied message invalidates the cached snapshot.
  room.snapshot.reset();
  const std::string& type = message.value["t"].get_ref<const std::string&>();
  if (type == "live") {
    // An empty live text clears the live line; otherwise the whole message becomes the live line.
    if (message.value["text"].get_ref<const std::string&>().empty()) {
      room.live.reset();
    } else {
      room.live = message;
    }
  } else if (type == "meta") {
    room.meta = message;
  } else if (type == "clear") {
    room.bubbles.clear();
    room.live.reset();
  } else if (type == "bubble") {
    const std::string& id = message.value["id"].get_ref<const std::string&>();
    // Bubbles are found by a linear search on id. An existing bubble is replaced in place and
    // keeps its position; a new one is appended.
    auto found = std::find_if(room.bubbles.begin(), room.bubbles.end(),
                              [&](const auto& entry) { return entry.first == id; });
    if (found != room.bubbles.end()) {
      found->second = message;
    } else {
      room.bubbles.emplace_back(id, message);
    }
    while (room.bubbles.size() > limits_.history) room.bubbles.pop_front();
    // A bubble ends its speaker's live line; speakers are compared as JSON values.
    if (room.live && room.live->value["speaker"] == message.value["speaker"]) room.live.reset();
  } else if (type == "delete") {
    const std::string& id = message.value["id"].get_ref<const std::string&>();
    // A delete for an unknown id changes nothing, but it is still fanned out.
    std::erase_if(room.bubbles, [&](const auto& entry) { return entry.first == id; });
  }
  // Every accepted message, clear and delete included, goes to the viewers as its normalised text.
  fan_out_locked(room, message.text, wakes);
}

TokenBucket Relay::new_token_bucket() const {
  // A new bucket starts with `rate` tokens, stamped at the current time.
  return {limits_.publisher_per_second, limits_.publisher_per_second, clock_->now()};
}

bool Relay::take_token(TokenBucket& bucket) const {
  base::MonoTime now = clock_->now();
  double elapsed =
      now > bucket.last ? std::chrono::duration<double>(now - bucket.last).count() : 0.0;
  // Refill is capped at twice the rate. With a rate of 5, after 10 idle seconds the bucket holds
  // 10, allowing a burst of 10 and then about 5 per second.
  bucket.tokens = std::min(bucket.tokens + bucket.rate * elapsed, 2 * bucket.rate);
  bucket.last = now;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return true;
  }
  return false;
}

void Relay::sweep_rooms() {
  using namespace relay_close;
  const auto idle = std::chrono::hours(limits_.idle_hours);
  const auto age_limit = std::chrono::hours(limits_.max_hours);
  std::vector<std::string> closed;
  {
    std::lock_guard lock(mutex_);
    base::MonoTime now = clock_->now();
    for (auto it = rooms_.begin(); it != rooms_.end();) {
      Room& room = it->second;
      // Age runs from opened_at, however active the room is.
      bool too_old = now - room.opened_at > age_limit;
      bool idle_too_long =
          !room.presenter && room.presenter_left_at && now - *room.presenter_left_at > idle;
      if (!too_old && !idle_too_long) {
        ++it;
        continue;
      }
      for (const auto& [id, viewer] : room.viewers) {
        // Closes are queued, and the room leaves the map at once, so later viewer_left or
        // presenter_left calls for it find nothing.
        viewer->send(OutgoingMessage::make_close(kEnded, std::string(kEndedReason)));
      }
      if (room.presenter) {
        room.presenter->send(OutgoingMessage::make_close(kEnded, std::string(kEndedReason)));
      }
      closed.push_back(room_label(it->first));
      it = rooms_.erase(it);
    }
  }
  // Logging happens after the lock is released.
  for (const auto& label : closed) std::fprintf(stderr, "room %s... closed\n", label.c_str());
}

std::size_t Relay::room_count() const {
  std::lock_guard lock(mutex_);
  return rooms_.size();
}

// `visit` runs while `mutex_` is held, so it must not call Relay methods that take `mutex_`.
void Relay::next_room_summary(const std::function<void(const RoomListing&)>& visit) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, room] : rooms_) {
    const json& meta = room.meta.value;
    RoomListing listing;
    listing.opened_at = room.opened_at;
    listing.room = id;
    listing.pin = room.pin;
    listing.title = has_string(meta, "title") ? meta["title"].get<std::string>() : "";
    // A room without a string state is listed as "stopped".
    listing.state = has_string(meta, "state") ? meta["state"].get<std::string>() : "stopped";
    listing.presenter = room.presenter != nullptr;
    // `local` is reported only while a presenter is connected.
    listing.local = listing.presenter && room.presenter_local;
    visit(listing);
  }
}

base::Status Relay::open_test_room() {
  std::lock_guard lock(mutex_);
  const std::string id(kTestRoomId);
  // An existing test room is kept as it is and counts as success.
  if (rooms_.count(id)) return base::Status::success();
  if (rooms_.size() >= limits_.max_rooms) {
    return base::Status::failure(std::string(kNoRoomForTest));
  }
  // The test room has no PIN and is keyed with test_room_key_.
  rooms_.emplace(id, new_room("", test_room_key_));
  return base::Status::success();
}

void Relay::publish_to_test_room(const json& message) {
  // The message goes through text and back, so test messages get the same normalisation and size
  // limit as a presenter's.
  std::optional<StoredObject> normalised =
      normalise_publisher_message(dump_message(message), limits_.message_bytes);
  if (!normalised) return;
  Wakes wakes;
  {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(std::string(kTestRoomId));
    // Without a test room, nothing is applied or sent.
    if (it != rooms_.end()) apply_locked(it->second, *normalised, wakes);
  }
  flush(wakes);
}

std::size_t Relay::test_room_remote_viewers() const {
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(std::string(kTestRoomId));
  // With no test room this gives 0.
  return it == rooms_.end() ? 0 : it->second.remote_viewers.size();
}

}  // namespace harlowmere::core
