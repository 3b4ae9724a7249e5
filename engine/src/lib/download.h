#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sha256.h"

namespace harlowmere::engine {

// How a download gives up. There is no limit on the whole exchange, so a large
// archive on a slow link still arrives; a stalled one fails.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{30000};
  // The transfer fails when no byte of the body arrived for this long
  // (counted from the start until the first byte).
  std::chrono::milliseconds stall_limit{30000};
  int max_redirects = 10;
};

// Fetches `url` (http or https only, redirects followed, certificates
// verified) and gives the whole body. A failed connection, a status that is
// not a success or a broken body give the client's own error text (for
// example "The requested URL returned error: 404"); a stall gives "no data
// arrived for {n} seconds". Blocking; callable from any thread.
base::Result<std::string> fetch_url(const std::string& url, const DownloadLimits& limits = {});

}  // namespace harlowmere::engine
