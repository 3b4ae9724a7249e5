#pragma once

#include <string>
#include <string_view>

namespace harlowmere::core {

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by
// U+FFFD (the usual substitution practice, so one bad byte is one mark).
std::string utf8_lossy(std::string_view bytes);

}  // namespace harlowmere::core
