/*
 * Turns presenter messages into a fixed, size-capped JSON form and writes room snapshots.
 * normalise_publisher_message parses the text, dispatches on "t" and copies only known keys,
 * capping each text. It wraps the result with StoredObject::from, which keeps both the JSON value
 * and its serialised text, so fan-out can share one string. snapshot_text builds the snapshot by
 * joining those stored texts instead of serialising the room again.
 */
#include "relay/message.h"

#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/utf8.h"

namespace harlowmere::core {

namespace {

using nlohmann::json;

// The first `max_chars` characters of a string value; anything else is "".
std::string text_of(const json& object, const char* key, std::size_t max_chars) {
  auto it = object.find(key);
  // A missing or non-string key gives "", so the normalised message always carries the key.
  if (it == object.end() || !it->is_string()) return {};
  return std::string(base::cut_chars(it->get_ref<const std::string&>(), max_chars));
}

int64_t integer_of(const json& object, const char* key) {
  auto it = object.find(key);
  // A missing key gives 0, and so does a present non-number, through number_or_zero.
  return it == object.end() ? 0 : number_or_zero(*it);
}

std::string meta_state(const json& object) {
  std::string state = has_string(object, "state") ? object["state"].get<std::string>() : "";
  // A missing state, or any state other than these three, becomes "stopped".
  if (state == "live" || state == "paused" || state == "stopped") return state;
  return "stopped";
}

}  // namespace

std::string dump_message(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool has_string(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

StoredObject StoredObject::from(json value) {
  // The value is serialised once here; every later send shares this text through the shared_ptr.
  auto text = std::make_shared<const std::string>(dump_message(value));
  return {std::move(value), std::move(text)};
}

int64_t number_or_zero(const json& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    // Unsigned values above the int64 maximum saturate; for example, 18446744073709551615 gives
    // 9223372036854775807.
    return n > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double f = value.get<double>();
    if (std::isnan(f)) return 0;
    // 2^63 is exact in a double; anything at or beyond it saturates.
    if (f >= 9223372036854775808.0) return kMax;
    // -2^63 is exact and fits in int64, so only values below it saturate.
    if (f < -9223372036854775808.0) return kMin;
    // The cast cuts toward zero: 3.7 gives 3 and -3.7 gives -3.
    return static_cast<int64_t>(f);
  }
  return 0;
}

std::optional<StoredObject> normalise_publisher_message(std::string_view text,
                                                        uint64_t message_bytes) {
  // The byte length is checked before parsing, so oversized text is never parsed.
  if (text.size() > message_bytes) return std::nullopt;
  json in = base::parse_json(text);
  // Malformed JSON, a non-object or a missing string "t" all mean the message is ignored.
  if (in.is_discarded() || !in.is_object() || !has_string(in, "t")) return std::nullopt;
  const std::string& type = in["t"].get_ref<const std::string&>();
  json out;
  if (type == "live") {
    out = {{"t", "live"},
           {"speaker", text_of(in, "speaker", 40)},
           {"name", text_of(in, "name", 80)},
           {"color", integer_of(in, "color")},
           {"text", text_of(in, "text", 4000)}};
  } else if (type == "meta") {
    out = {{"t", "meta"},
           {"title", text_of(in, "title", 120)},
           {"state", meta_state(in)},
           {"service", text_of(in, "service", 80)}};
  } else if (type == "clear") {
    out = {{"t", "clear"}};
  } else if (type == "bubble") {
    // A bubble needs a non-empty string id and a string text. The id is then cut to 64 characters,
    // so two ids that share their first 64 characters name the same bubble.
    if (!has_string(in, "id") || in["id"].get_ref<const std::string&>().empty() ||
        !has_string(in, "text")) {
      return std::nullopt;
    }
    out = {{"t", "bubble"},
           {"id", text_of(in, "id", 64)},
           {"speaker", text_of(in, "speaker", 40)},
           {"name", text_of(in, "name", 80)},
           {"color", integer_of(in, "color")},
           {"text", text_of(in, "text", 20000)},
           {"time", text_of(in, "time", 16)}};
  } else if (type == "delete") {
    // Unlike a bubble, a delete accepts an empty id.
    if (!has_string(in, "id")) return std::nullopt;
    out = {{"t", "delete"}, {"id", text_of(in, "id", 64)}};
  } else {
    return std::nullopt;
  }
  // Every key not named above is dropped from the stored message.
  return StoredObject::from(std::move(out));
}

// Keys bubbles, live, meta, needsPin, t.
std::string snapshot_text(const Room& room) {
  // The reserve estimate: 64 for the fixed punctuation, the meta text, the live text or 4 for
  // "null", and each bubble's text plus its comma.
  std::size_t size = 64 + room.meta.text->size() + (room.live ? room.live->text->size() : 4);
  for (const auto& [id, bubble] : room.bubbles) size += bubble.text->size() + 1;
  std::string out;
  out.reserve(size);
  out += R"({"bubbles":[)";
  bool first = true;
  for (const auto& [id, bubble] : room.bubbles) {
    if (!first) out += ',';
    first = false;
    out += *bubble.text;
  }
  out += R"(],"live":)";
  out += room.live ? *room.live->text : std::string("null");
  out += R"(,"meta":)";
  out += *room.meta.text;
  out += R"(,"needsPin":)";
  // Only whether the room has a PIN is sent, never the PIN itself.
  out += room.pin.empty() ? "false" : "true";
  out += R"(,"t":"snapshot"})";
  return out;
}

}  // namespace harlowmere::core
