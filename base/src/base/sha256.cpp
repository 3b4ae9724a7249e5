/*
 * Computes SHA-256 with OpenSSL's one-shot EVP digest, writes it as lower-case hex, and checks
 * strings against exactly that form.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

namespace harlowmere::base {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char byte : sha256(bytes)) {
    // High nibble first, so byte 0x3a becomes "3a".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

bool is_sha256_hex(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    // Upper-case digits are rejected, matching what sha256_hex produces.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace harlowmere::base
