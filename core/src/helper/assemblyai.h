#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "net/http_message.h"

namespace harlowmere::core {

// What a page asks of AssemblyAI through the services.
enum class AssemblyAiAction {
  token,   // a temporary streaming token for the page
  check,   // proves the key by obtaining a token and discarding it
  remove,  // deletes one transcript
};

inline constexpr std::chrono::milliseconds kAssemblyAiDeadline{15000};

// Where the helper sends its requests, and the client that carries them.
struct AssemblyAiUpstream {
  std::string streaming_base;
  std::string api_base;
  std::shared_ptr<HttpClient> http;
};

// POST /assemblyai/token, /assemblyai/check and /assemblyai/delete. The key
// from the JSON body goes to AssemblyAI in its Authorization header and
// nowhere else: it is never logged nor echoed in an answer. Blocks for the
// outbound exchange (up to `deadline`), so it runs on the blocking pool.
HttpResponse assemblyai_helper(const AssemblyAiUpstream& upstream, const HttpRequest& request,
                               AssemblyAiAction action,
                               std::chrono::milliseconds deadline = kAssemblyAiDeadline);

}  // namespace harlowmere::core
