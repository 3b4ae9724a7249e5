#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace harlowmere::core {

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as it is when not empty (an upload's bytes, say).
  std::string body;
  // Limit for the whole exchange: connecting, TLS, sending and reading.
  std::chrono::milliseconds timeout{15000};
};

struct OutboundResponse {
  long status = 0;
  std::string body;
};

// The services' one outbound HTTP client (http and https only, no redirects,
// certificates checked). `send` blocks until the exchange ends, so callers on
// the runtime must run it on the blocking pool. Safe to share between threads:
// each exchange has its own handle.
class HttpClient {
 public:
  struct Options {
    // Certificate authorities to trust instead of the system's; for tests
    // that stand up their own TLS server. Empty: the system's store.
    std::string ca_file;
  };

  // Answers larger than this are abandoned with an error.
  static constexpr std::size_t kMaxResponseBytes = 1 << 20;

  HttpClient();
  explicit HttpClient(Options options);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The answer, whatever its status, or the transport's error text when no
  // answer arrived (no connection, TLS failure, timeout).
  base::Result<OutboundResponse> send(const OutboundRequest& request) const;

 private:
  Options options_;
};

}  // namespace harlowmere::core
