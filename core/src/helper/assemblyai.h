#pragma once

#include <chrono>

#include "app/http_message.h"
#include "app/services_state.h"

namespace harlowmere::core {

// What a page asks of AssemblyAI through the services.
enum class AssemblyAiAction {
  token,   // a temporary streaming token for the page
  check,   // proves the key by obtaining a token and discarding it
  remove,  // deletes one transcript
};

inline constexpr std::chrono::milliseconds kAssemblyAiDeadline{15000};

// POST /assemblyai/token, /assemblyai/check and /assemblyai/delete. The key
// from the JSON body goes to AssemblyAI in its Authorization header and
// nowhere else: it is never logged nor echoed in an answer. Blocks for the
// outbound exchange (up to `deadline`), so it runs on the blocking pool.
HttpResponse assemblyai_helper(const ServicesState& state, const HttpRequest& request,
                               AssemblyAiAction action,
                               std::chrono::milliseconds deadline = kAssemblyAiDeadline);

}  // namespace harlowmere::core
