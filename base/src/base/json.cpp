/*
 * Bounds nesting before parsing. A byte scan counts open brackets outside strings, and parse_json
 * refuses text that goes too deep before passing the rest to nlohmann's non-throwing parser.
 */
#include "base/json.h"

namespace harlowmere::base {

bool json_nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The byte after a backslash is skipped, so an escaped quote never ends the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

nlohmann::json parse_json(std::string_view text, int max_depth) {
  if (json_nests_deeper_than(text, max_depth))
    return nlohmann::json(nlohmann::json::value_t::discarded);
  try {
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  } catch (const nlohmann::json::exception&) {
    // Whatever the parser still throws counts as not JSON.
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

}  // namespace harlowmere::base
