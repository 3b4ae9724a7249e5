#pragma once

#include <string>
#include <string_view>

namespace harlowmere::core {

// Full Unicode lower case (root locale) of UTF-8 text.
std::string lower_case(std::string_view text);

// The same into `out`, reusing its room.
void lower_case_into(std::string_view text, std::string& out);

}  // namespace harlowmere::core
