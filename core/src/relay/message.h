#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "relay/room.h"

namespace harlowmere::core {

// The relay's one way of writing JSON: compact, sorted keys, invalid UTF-8
// replaced.
std::string dump_message(const nlohmann::json& value);

// Whether `object` has `key` holding a string.
bool has_string(const nlohmann::json& object, const char* key);

// A JSON number as a signed 64-bit integer (floats cut toward zero, values
// beyond the range saturate); anything else 0.
int64_t number_or_zero(const nlohmann::json& value);

// The normalised form of one presenter text message, or none when it is to be
// ignored (too long, not a JSON object, unknown `t`, missing required keys).
std::optional<StoredObject> normalise_publisher_message(std::string_view text,
                                                        uint64_t message_bytes);

// The "snapshot" message of a room's current state, written from the stored
// texts so that a caller holding the relay lock only copies bytes.
std::string snapshot_text(const Room& room);

}  // namespace harlowmere::core
