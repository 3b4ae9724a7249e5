#pragma once

#include <string>
#include <string_view>

namespace harlowmere::base {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by
// U+FFFD (the usual substitution practice, so one bad byte is one mark).
std::string utf8_lossy(std::string_view bytes);

// The number of Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// The first `max_chars` Unicode scalar values of valid UTF-8 text.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

// Full Unicode lower case (the root locale's, so the same on every machine).
// Ill-formed bytes pass through as they are; callers holding outside bytes
// repair them with utf8_lossy first.
std::string lower_case(std::string_view text);

// The same into `out`, reusing its room.
void lower_case_into(std::string_view text, std::string& out);

}  // namespace harlowmere::base
