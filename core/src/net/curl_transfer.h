#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <curl/curl.h>

namespace harlowmere::core {

// One curl transfer, set up the way every outbound exchange of ours needs:
// http and https only, certificates checked, no signals, sockets opened
// close-on-exec (a child started meanwhile by another thread must not inherit
// them) and curl's own error words kept for `error_text`. Callers add what is
// theirs (method, headers, body, redirects, write and progress callbacks) on
// `handle()` before `perform()`. One thread at a time; each exchange makes
// its own.
class CurlTransfer {
 public:
  // A transfer of `url`; check `ready()` before anything else.
  explicit CurlTransfer(const std::string& url);
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // False when curl could not make a handle; nothing else may then be called.
  bool ready() const { return handle_ != nullptr; }
  CURL* handle() const { return handle_.get(); }

  // A limit for the whole exchange: connecting, TLS, sending and reading.
  // None unless set.
  void set_total_timeout(std::chrono::milliseconds limit);
  // A limit for connecting alone (curl's own when not set).
  void set_connect_timeout(std::chrono::milliseconds limit);

  // Runs the exchange; blocks until it ends.
  CURLcode perform();
  // The status of the answer, once `perform` went through.
  long response_status() const;
  // curl's words for the failure `code` of `perform`: its detailed message
  // when it wrote one ("Failed to connect to ..."), else the code's text.
  std::string error_text(CURLcode code) const;

 private:
  struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };

  std::unique_ptr<CURL, HandleDeleter> handle_;
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace harlowmere::core
