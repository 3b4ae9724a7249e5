/*
 * Wraps one curl easy handle. The constructor initialises curl's global state once per process. It
 * then sets the URL, the protocol limit, signal-free operation, a socket opener adding
 * SOCK_CLOEXEC, the error buffer and peer and host verification. The setters and perform act on
 * that handle.
 */
#include "net/curl_transfer.h"

#include <sys/socket.h>

#include <mutex>

namespace harlowmere::core {

namespace {

void init_curl_once() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it exactly once even when transfers
  // start on several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  // curl calls this for each socket it opens, passing the family, type and protocol it would have
  // used.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

CurlTransfer::CurlTransfer(const std::string& url) {
  init_curl_once();
  handle_.reset(curl_easy_init());
  if (!handle_) return;
  CURL* h = handle_.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec_socket);
  // error_ is a member, so curl can write into it for as long as the handle lives.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
}

void CurlTransfer::set_total_timeout(std::chrono::milliseconds limit) {
  curl_easy_setopt(handle_.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
}

void CurlTransfer::set_connect_timeout(std::chrono::milliseconds limit) {
  curl_easy_setopt(handle_.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
}

CURLcode CurlTransfer::perform() { return curl_easy_perform(handle_.get()); }

long CurlTransfer::response_status() const {
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string CurlTransfer::error_text(CURLcode code) const {
  // error_ starts zeroed, so an empty first byte means curl wrote no detailed message.
  return error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(code));
}

}  // namespace harlowmere::core
