#pragma once

#include <string>
#include <string_view>

namespace harlowmere::core {

// The text without the Unicode White_Space characters at both ends. Invalid
// UTF-8 is left untouched where it stands.
std::string_view trim_white_space(std::string_view text);

// ASCII-only lower case; other bytes pass unchanged.
std::string ascii_lower(std::string_view text);

// The first `max_chars` Unicode scalar values of valid UTF-8 text.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace harlowmere::core
