#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harlowmere::base {

// The text without the Unicode White_Space characters at both ends. Invalid
// UTF-8 is left untouched where it stands.
std::string_view trim_white_space(std::string_view text);

// ASCII-only lower case; other bytes pass unchanged.
std::string ascii_lower(std::string_view text);

// Each "%" followed by two hexadecimal digits becomes that byte; everything
// else, a lone "%" included, stays as it is. The result may be any bytes.
std::string percent_decode_bytes(std::string_view text);

// The parts in order with `separator` between each two of them.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace harlowmere::base
