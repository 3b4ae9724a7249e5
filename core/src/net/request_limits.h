#pragma once

#include <cstddef>
#include <optional>

#include <boost/system/error_code.hpp>

#include "net/http_message.h"

namespace harlowmere::core {

// The most a request's head (the request line and every header field) may
// hold, in bytes.
inline constexpr std::size_t kHeadLimit = 8 * 1024;

// The answer to a request that reading gave up on for its size: 431 for a
// head over kHeadLimit, 413 for a body (counted without chunked framing) over
// `body_limit`, each with a plain-text sentence. None for any other read
// failure, which ends the connection without an answer. The rest of the
// request is never read, so the connection closes after the answer.
std::optional<HttpResponse> oversized_request_answer(const boost::system::error_code& read_error,
                                                     std::size_t body_limit);

// 400 for a request with more than one Host field, answered before the guard
// and then closed: the guard would check one host while the other travelled on.
std::optional<HttpResponse> ambiguous_request_answer(const HttpRequest& request);

// 400 for a WebSocket upgrade without exactly one Sec-WebSocket-Key that is
// 16 bytes in base64: the WebSocket library answers it with 101 otherwise.
std::optional<HttpResponse> bad_upgrade_answer(const HttpRequest& request);

}  // namespace harlowmere::core
