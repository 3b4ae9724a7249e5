#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace harlowmere::engine {

// How a download gives up. There is no limit on the whole exchange, so a large
// archive on a slow link still arrives; a stalled one fails.
struct DownloadLimits {
  std::chrono::seconds connect_timeout{30};
  // The transfer fails when fewer than `low_speed_bytes` per second arrive for
  // `low_speed_time` on end (by default: no progress at all for 30 s).
  std::chrono::seconds low_speed_time{30};
  long low_speed_bytes = 1;
  int max_redirects = 10;
};

// Fetches `url` (http or https only, redirects followed, certificates
// verified) and gives the whole body. A failed connection, a status that is
// not a success or a broken body give the client's own error text (for
// example "The requested URL returned error: 404"). Blocking; callable from any
// thread.
Result<std::string> fetch_url(const std::string& url, const DownloadLimits& limits = {});

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// True when `digest` is 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view digest);

}  // namespace harlowmere::engine
