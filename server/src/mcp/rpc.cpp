/*
 * Turns each input line into at most one JSON-RPC reply: run_message_loop reads bounded lines,
 * handle_line parses them, handle_message picks the method and wraps the result, and encode_reply
 * writes the compact text. The library cache is touched only by tools/call.
 */
#include "mcp/rpc.h"

#include "base/environment.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "mcp/line_reader.h"
#include "mcp/tools.h"

namespace harlowmere::mcp {
namespace {

using nlohmann::json;

json error_reply(const json& id, int code, std::string message) {
  return {
      {"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

json initialize_result(const json& params) {
  std::string version(kDefaultProtocolVersion);
  if (params.is_object()) {
    // The client's version is echoed when it is a string; otherwise the default is offered.
    if (const auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
      version = it->get<std::string>();
    }
  }
  return {{"capabilities", {{"tools", json::object()}}},
          {"instructions", kInstructions},
          {"protocolVersion", version},
          {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

const json& null_json() {
  static const json null_value;
  return null_value;
}

}  // namespace

std::optional<json> handle_message(const json& message, library::LibraryCache& library) {
  std::string method;
  const json* id = nullptr;
  const json* params = &null_json();
  if (message.is_object()) {
    if (const auto it = message.find("method"); it != message.end() && it->is_string()) {
      method = it->get<std::string>();
    }
    // An "id" that is present but null still counts, so such a request gets a reply with a null
    // id.
    if (const auto it = message.find("id"); it != message.end()) id = &*it;
    if (const auto it = message.find("params"); it != message.end()) params = &*it;
  }
  // Notifications never get a reply, even when they carry an id.
  if (method.starts_with("notifications/")) return std::nullopt;

  json result;
  if (method == "initialize") {
    result = initialize_result(*params);
  } else if (method == "ping") {
    result = json::object();
  } else if (method == "tools/list") {
    result = tools_list_result();
  } else if (method == "tools/call") {
    result = tools_call_result(*params, library);
  } else {
    if (id == nullptr) return std::nullopt;
    return error_reply(*id, -32601, "Method not found: " + method);
  }
  // A known method without an id still runs, a tool call included, but its result is dropped.
  if (id == nullptr) return std::nullopt;
  return json{{"id", *id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

std::optional<std::string> handle_line(std::string_view line, library::LibraryCache& library) {
  if (base::trim_white_space(line).empty()) return std::nullopt;
  json message(json::value_t::discarded);
  // A line starting with a UTF-8 byte order mark is left unparsed and so answered as a parse
  // error.
  if (!line.starts_with("\xEF\xBB\xBF")) message = base::parse_json(line, kMaxMessageDepth);
  if (message.is_discarded()) return encode_reply(error_reply(nullptr, -32700, "Parse error"));
  const auto reply = handle_message(message, library);
  if (!reply) return std::nullopt;
  return encode_reply(*reply);
}

std::string encode_reply(const json& reply) {
  // Compact output with non-ASCII text kept as is; invalid UTF-8 in a string is replaced rather
  // than throwing.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void run_message_loop(int in, std::FILE* out, library::LibraryCache& library) {
  LineReader reader(in, kMaxMessageBytes);
  std::string raw;
  while (true) {
    const LineReader::Result read = reader.next(raw);
    if (read == LineReader::Result::kEnd) break;
    std::optional<std::string> reply;
    if (read == LineReader::Result::kTooLong) {
      reply = encode_reply(error_reply(nullptr, -32600, std::string(kMessageTooLarge)));
    } else {
      std::string_view line(raw);
      // The carriage return is removed only after the reader's bound was applied, so it counted
      // toward the limit.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!base::is_valid_utf8(line)) break;
      reply = handle_line(line, library);
    }
    if (reply) {
      std::fwrite(reply->data(), 1, reply->size(), out);
      std::fflush(out);
    }
  }
}

}  // namespace harlowmere::mcp
