#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace harlowmere::base {

// How deep arrays and objects may nest in JSON that comes from outside the
// program. Every walk over a parsed value (copy, dump, comparison, our own
// readers) recurses once per level, so the bound keeps them off the end of
// the stack.
inline constexpr int kMaxJsonDepth = 64;

// Whether arrays and objects in `text` nest deeper than `limit`. A scan of the
// bytes (strings and their escapes skipped), not a parse: it runs before
// anything is built.
bool json_nests_deeper_than(std::string_view text, int limit);

// Parses JSON that came from outside the program: a socket, a page, a child
// process, another server, a file someone else writes. Never throws. Returns a
// discarded value (`is_discarded()`) when `text` is not one JSON value or
// nests deeper than `max_depth`; nothing deeper is ever built.
nlohmann::json parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace harlowmere::base
