/*
 * Downloads one URL into memory with libcurl and allows only http and https, both for the request
 * and for each redirect. A StallWatch is attached to the transfer's progress callback and aborts
 * the transfer once the received count stops moving. fetch_url checks that flag before libcurl's
 * own result, so a stall gets its own sentence.
 */
#include "lib/download.h"

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace harlowmere::engine {
namespace {

// curl_global_init is not thread-safe, so call_once runs it a single time for every thread that
// fetches.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning the full size tells libcurl that every byte was taken; any other count ends the
// transfer with an error.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Our sockets never leak into a child started meanwhile by another thread.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  // The flag is set when the socket is created, so there is no gap before a later fcntl in which a
  // fork could copy the descriptor.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Fails the transfer once the byte count has not moved for the stall limit.
struct StallWatch {
  std::chrono::milliseconds limit;
  // -1 matches no received count, so the first callback (received 0) restarts the clock from that
  // call.
  curl_off_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
  bool stalled = false;
};

int watch_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* watch = static_cast<StallWatch*>(user);
  auto now = std::chrono::steady_clock::now();
  if (received != watch->last_bytes) {
    watch->last_bytes = received;
    watch->last_change = now;
    return 0;
  }
  // Example: with a 30000 ms limit and the count stuck at 4096 since 5 s, the first call at or
  // after 35 s returns 1, which libcurl treats as an abort.
  if (now - watch->last_change >= watch->limit) {
    watch->stalled = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

base::Result<std::string> fetch_url(const std::string& url, const DownloadLimits& limits) {
  using R = base::Result<std::string>;
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return R::failure("the download client could not be set up");
  CURL* h = curl.get();
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(limits.max_redirects));
  // An HTTP status of 400 or above becomes a transfer error, so an error page is never returned as
  // a body.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // No limit on the whole exchange: a large archive on a slow link must
  // arrive. A server that stops sending fails by the stall watch instead.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  StallWatch watch{limits.stall_limit};
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "harlowmere");
  CURLcode rc = curl_easy_perform(h);
  // This is checked before rc: the abort from watch_progress also makes rc an error, and that
  // error's text would not name the stall.
  if (watch.stalled) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.stall_limit).count();
    return R::failure("no data arrived for " + std::to_string(seconds) + " seconds");
  }
  // The error buffer holds libcurl's detailed text when it was filled; otherwise the generic text
  // for the code is used.
  if (rc != CURLE_OK) return R::failure(error[0] != '\0' ? error : curl_easy_strerror(rc));
  return body;
}

}  // namespace harlowmere::engine
