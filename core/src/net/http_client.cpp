#include "net/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <vector>

namespace harlowmere::core {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Collected {
  std::string body;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<Collected*>(user);
  size_t bytes = size * count;
  if (out->body.size() + bytes > HttpClient::kMaxResponseBytes) {
    out->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  out->body.append(data, bytes);
  return bytes;
}

// curl opens its sockets without close-on-exec; a child started meanwhile by
// another thread must not inherit them.
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)) { init_curl_once(); }

base::Result<OutboundResponse> HttpClient::send(const OutboundRequest& request) const {
  using R = base::Result<OutboundResponse>;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return R::failure("the HTTP client could not be set up");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
  // A body goes at once, not after a wait for "100 Continue".
  if (!request.body.empty()) lines.push_back("Expect:");
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return R::failure("the HTTP client could not be set up");
    headers.release();
    headers.reset(next);
  }

  Collected collected;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec_socket);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (collected.too_large) return R::failure("the answer was larger than 1 MiB");
    return R::failure(error_buffer[0] ? error_buffer : curl_easy_strerror(code));
  }
  OutboundResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(collected.body);
  return response;
}

}  // namespace harlowmere::core
