#pragma once

#include <array>
#include <string>
#include <string_view>

namespace harlowmere::base {

// The SHA-256 digest of `bytes`.
std::array<unsigned char, 32> sha256(std::string_view bytes);

// The same as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// True for exactly 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view digest);

}  // namespace harlowmere::base
