// Meeting files read straight from their text: only the keys the library
// uses are decoded, the rest is checked and passed over. Where a key comes
// twice in one object the last one counts, as with a parsed document.
#include <unordered_set>

#include "base/environment.h"
#include "base/utf8.h"
#include "library/json_cursor.h"
#include "library/meeting.h"

namespace harlowmere::library {
namespace {

using Text = std::optional<std::string_view>;  // set only when the value is a string

// Buffers for strings with escapes, one for each value that must outlive
// the reading of the next one.
struct Scratch {
  std::string key, text, name, speaker, time, title, format, summary, person;
  std::string words, voice;  // a bubble's words and made-up name
};

bool read_text(JsonCursor& in, std::string& scratch, Text& out) {
  out.reset();
  if (in.peek() != '"') return in.skip_value();
  std::string_view value;
  if (!in.read_string(scratch, value)) return false;
  out = value;
  return true;
}

// JSON that nlohmann would parse: valid UTF-8, and no byte-order mark (which
// it would otherwise skip).
bool is_strict_json_text(std::string_view text) {
  return !text.starts_with("\xEF\xBB\xBF") && base::is_valid_utf8(text);
}

// One element of `entries`: `on_bubble(name, time, words)` is called when it
// has usable text, with views that last until the next element is read.
template <typename OnBubble>
bool read_bubble(JsonCursor& in, Scratch& scratch, OnBubble&& on_bubble) {
  if (in.peek() != '{') return in.skip_value();
  Text text, name, speaker, time;
  const bool ok = in.for_each_member(scratch.key, [&](std::string_view key) {
    if (key == "text") return read_text(in, scratch.text, text);
    if (key == "name") return read_text(in, scratch.name, name);
    if (key == "speaker") return read_text(in, scratch.speaker, speaker);
    if (key == "time") return read_text(in, scratch.time, time);
    return in.skip_value();
  });
  if (!ok || !text) return ok;
  collapse_white_space_into(*text, scratch.words);
  if (scratch.words.empty()) return true;
  std::string_view shown_name;
  if (name && !name->empty()) {
    shown_name = *name;
  } else {
    scratch.voice = "Voice ";
    scratch.voice += speaker ? *speaker : std::string_view("?");
    shown_name = scratch.voice;
  }
  on_bubble(shown_name, time.value_or(std::string_view()), std::string_view(scratch.words));
  return true;
}

bool read_bubbles(JsonCursor& in, Scratch& scratch, Bubbles& bubbles) {
  return in.for_each_element([&] {
    return read_bubble(in, scratch,
                       [&](std::string_view name, std::string_view time, std::string_view text) {
                         bubbles.push_back(name, time, text);
                       });
  });
}

bool read_roster(JsonCursor& in, Scratch& scratch, std::vector<std::string>& people) {
  return in.for_each_element([&] {
    if (in.peek() != '"') return in.skip_value();
    std::string_view person;
    if (!in.read_string(scratch.person, person)) return false;
    people.emplace_back(person);
    return true;
  });
}

std::string file_stem(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(file_name);
  return std::string(file_name.substr(0, dot));
}

}  // namespace

std::optional<Bubble> parse_bubble_json(std::string_view element_json) {
  if (!is_strict_json_text(element_json)) return std::nullopt;
  JsonCursor in(element_json);
  Scratch scratch;
  std::optional<Bubble> bubble;
  const bool ok = read_bubble(
      in, scratch, [&](std::string_view name, std::string_view time, std::string_view text) {
        bubble = Bubble{std::string(name), std::string(time), std::string(text)};
      });
  if (!ok || !in.at_end()) return std::nullopt;
  return bubble;
}

std::optional<Meeting> parse_meeting(std::string_view content, std::string id,
                                     std::string_view file_name, std::int64_t mtime_ms) {
  if (!is_strict_json_text(content)) return std::nullopt;
  JsonCursor in(content);
  if (in.peek() != '{') return std::nullopt;  // no key of a non-object counts

  Scratch scratch;
  std::string top_key;
  Meeting meeting;
  bool is_meeting_format = false;
  bool has_entries = false;
  Text title;
  Text summary;
  std::optional<std::int64_t> start;
  const bool ok = in.for_each_member(top_key, [&](std::string_view key) {
    if (key == "format") {
      Text format;
      if (!read_text(in, scratch.format, format)) return false;
      is_meeting_format = format == kMeetingFormat;
      return true;
    }
    if (key == "entries") {
      meeting.bubbles.clear();
      has_entries = in.peek() == '[';
      return has_entries ? read_bubbles(in, scratch, meeting.bubbles) : in.skip_value();
    }
    if (key == "roster") {
      meeting.people.clear();
      return in.peek() == '[' ? read_roster(in, scratch, meeting.people) : in.skip_value();
    }
    if (key == "name") return read_text(in, scratch.title, title);
    if (key == "timelineStart") {
      const char c = in.peek();
      if (c == '-' || (c >= '0' && c <= '9')) return in.read_number(start);
      start.reset();
      return in.skip_value();
    }
    if (key == "summary") {
      summary.reset();
      if (in.peek() != '{') return in.skip_value();
      return in.for_each_member(scratch.key, [&](std::string_view summary_key) {
        if (summary_key == "text") return read_text(in, scratch.summary, summary);
        return in.skip_value();
      });
    }
    return in.skip_value();
  });
  if (!ok || !in.at_end() || !is_meeting_format || !has_entries || meeting.bubbles.empty()) {
    return std::nullopt;
  }
  meeting.bubbles.shrink_to_fit();

  // People: the roster as it is, then each named speaker once, in the order
  // they first speak, which is the order of the bubbles' names. The room is
  // made first so that the views in `known` stay valid, and given back after.
  const std::vector<std::string>& names = meeting.bubbles.names();
  meeting.people.reserve(meeting.people.size() + names.size());
  std::unordered_set<std::string_view> known(meeting.people.begin(), meeting.people.end());
  for (const std::string& name : names) {
    if (name.starts_with("Voice ")) continue;
    if (known.insert(name).second) meeting.people.push_back(name);
  }
  meeting.people.shrink_to_fit();

  meeting.start_ms = start.value_or(mtime_ms);
  meeting.id = std::move(id);
  if (title && !title->empty()) {
    meeting.title = *title;
  } else {
    meeting.title = file_stem(file_name);
    if (meeting.title.empty()) meeting.title = meeting.id;
  }
  if (summary) meeting.summary = *summary;
  return meeting;
}

}  // namespace harlowmere::library
