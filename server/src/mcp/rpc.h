#pragma once

#include <cstddef>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/version.h"
#include "library/library.h"

namespace harlowmere::mcp {

inline constexpr std::string_view kDefaultProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "harlowmere";
inline constexpr std::string_view kServerVersion = base::kVersion;
inline constexpr std::string_view kInstructions =
    "Read-only access to the user's saved Harlowmere meeting transcripts. Search first, then "
    "fetch a transcript or summary by id. Quote speakers as written and say when the meetings "
    "do not answer something.";

// Deeper messages are refused as parse errors: no request of the protocol
// comes near it, and it keeps recursion in the JSON code bounded.
inline constexpr int kMaxMessageDepth = base::kMaxJsonDepth;

// Longer lines are refused unread: no request of the protocol comes near
// it, and a line is held whole in memory while it is parsed.
inline constexpr std::size_t kMaxMessageBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kMessageTooLarge =
    "The message is larger than 2 MiB, which this server does not read. Send a shorter one.";

// The reply to one parsed message, or nothing when it gets none (a
// notification, a message without "id", a value that is not an object).
std::optional<nlohmann::json> handle_message(const nlohmann::json& message,
                                             library::LibraryCache& library);

// The reply to one input line (without its line break), or nothing. The
// line must be valid UTF-8.
std::optional<std::string> handle_line(std::string_view line, library::LibraryCache& library);

// The compact text of a reply, keys in ascending byte order, with "\n".
std::string encode_reply(const nlohmann::json& reply);

// Reads the file descriptor `in` line by line and answers on `out`, flushing
// after each reply, until the input ends, reading fails, or a line is not
// valid UTF-8. A line of more than kMaxMessageBytes (its "\r" included) gets
// an error reply with a null id and is passed over without being kept. Write
// failures are ignored: the reader may have gone while input still comes.
void run_message_loop(int in, std::FILE* out, library::LibraryCache& library);

}  // namespace harlowmere::mcp
