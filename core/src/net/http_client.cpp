/*
 * Sends one request through a fresh CurlTransfer. The headers become a curl list, a non-empty body
 * is posted as raw bytes, and redirects are refused. A write callback gathers the answer in memory
 * up to kMaxResponseBytes. A transport failure becomes the result's error text.
 */
#include "net/http_client.h"

#include <memory>
#include <vector>

#include "net/curl_transfer.h"

namespace harlowmere::core {

namespace {

struct Collected {
  std::string body;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<Collected*>(user);
  size_t bytes = size * count;
  // A body of 1048000 bytes receiving a 1000-byte chunk would exceed 1048576, so the transfer
  // ends; too_large lets send say why.
  if (out->body.size() + bytes > HttpClient::kMaxResponseBytes) {
    out->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  out->body.append(data, bytes);
  return bytes;
}

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)) {}

base::Result<OutboundResponse> HttpClient::send(const OutboundRequest& request) const {
  using R = base::Result<OutboundResponse>;
  CurlTransfer transfer(request.url);
  if (!transfer.ready()) return R::failure("the HTTP client could not be set up");
  CURL* h = transfer.handle();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
  // A body goes at once, not after a wait for "100 Continue".
  if (!request.body.empty()) lines.push_back("Expect:");
  // For a non-empty list curl_slist_append returns the same head it was given, so release comes
  // before reset to keep unique_ptr from freeing it. On failure the earlier list stays owned and
  // is freed.
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return R::failure("the HTTP client could not be set up");
    headers.release();
    headers.reset(next);
  }

  Collected collected;
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!request.body.empty()) {
    // The size is set explicitly so the body may contain zero bytes; curl reads request.body in
    // place during perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  // Redirects are not followed: a 3xx answer is returned as it is.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  transfer.set_total_timeout(request.timeout);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());

  CURLcode code = transfer.perform();
  if (code != CURLE_OK) {
    // A write error caused by the size cap is reported as such instead of in curl's words.
    if (collected.too_large) return R::failure("the answer was larger than 1 MiB");
    return R::failure(transfer.error_text(code));
  }
  OutboundResponse response;
  // Any status counts as an answer, so a 404 is still a success here.
  response.status = transfer.response_status();
  response.body = std::move(collected.body);
  return response;
}

}  // namespace harlowmere::core
