/*
 * Reads typed values from a call's arguments object. matches_kind decides whether a JSON value has
 * a kind's shape, and find_arg looks up the key and applies that check. Each read_* function
 * converts the found value or fails with the sentence from argument_error_text. A missing key and
 * a value of the wrong type give the same sentence.
 */
#include "shell/ipc_args.h"

namespace harlowmere::platform {

using base::Result;

std::string_view arg_kind_words(ArgKind kind) {
  switch (kind) {
    case ArgKind::boolean:
      return "a boolean";
    case ArgKind::text:
      return "a text";
    case ArgKind::text_list:
      return "an array of texts";
    case ArgKind::text_or_null:
      return "a text or null";
    case ArgKind::channel:
      return "a channel";
  }
  // Reached only for a value outside the enum's named members.
  return "a value";
}

std::string argument_error_text(std::string_view command, std::string_view key, ArgKind kind) {
  return "The command \"" + std::string(command) + "\" needs the argument \"" + std::string(key) +
         "\" as " + std::string(arg_kind_words(kind)) + ".";
}

bool matches_kind(const nlohmann::json& value, ArgKind kind) {
  switch (kind) {
    case ArgKind::boolean:
      return value.is_boolean();
    case ArgKind::text:
      return value.is_string();
    case ArgKind::text_list:
      if (!value.is_array()) return false;
      // An empty array matches, giving an empty list.
      for (const auto& item : value) {
        if (!item.is_string()) return false;
      }
      return true;
    case ArgKind::text_or_null:
      return value.is_string() || value.is_null();
    case ArgKind::channel: {
      if (!value.is_object()) return false;
      auto id = value.find("__channel");
      // nlohmann marks non-negative integers as unsigned, so an id of -1 or 3.5 does not match.
      return id != value.end() && id->is_number_unsigned();
    }
  }
  return false;
}

namespace {

// The value of `key` when it has the shape of `kind`, else null (with the
// sentence in `error`).
const nlohmann::json* find_arg(const IpcCall& call, const std::string& key, ArgKind kind,
                               std::string& error) {
  const auto& args = call.args();
  // Checked again here so a call that never went through the router still gets the argument
  // sentence rather than an exception.
  if (args.is_object()) {
    auto found = args.find(key);
    if (found != args.end() && matches_kind(*found, kind)) return &*found;
  }
  error = argument_error_text(call.command(), key, kind);
  return nullptr;
}

}  // namespace

Result<bool> read_bool(const IpcCall& call, const std::string& key) {
  std::string error;
  const auto* value = find_arg(call, key, ArgKind::boolean, error);
  if (!value) return Result<bool>::failure(error);
  return value->get<bool>();
}

Result<std::string> read_text(const IpcCall& call, const std::string& key) {
  std::string error;
  const auto* value = find_arg(call, key, ArgKind::text, error);
  if (!value) return Result<std::string>::failure(error);
  return value->get<std::string>();
}

Result<std::vector<std::string>> read_text_list(const IpcCall& call, const std::string& key) {
  std::string error;
  const auto* value = find_arg(call, key, ArgKind::text_list, error);
  if (!value) return Result<std::vector<std::string>>::failure(error);
  return value->get<std::vector<std::string>>();
}

Result<std::optional<std::string>> read_text_or_null(const IpcCall& call, const std::string& key) {
  std::string error;
  const auto* value = find_arg(call, key, ArgKind::text_or_null, error);
  if (!value) return Result<std::optional<std::string>>::failure(error);
  // An explicit null gives an empty optional; a missing key fails instead.
  if (value->is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(value->get<std::string>());
}

Result<ChannelRef> read_channel(const IpcCall& call, const std::string& key) {
  std::string error;
  const auto* value = find_arg(call, key, ArgKind::channel, error);
  if (!value) return Result<ChannelRef>::failure(error);
  // at() cannot throw here because matches_kind found "__channel". The window comes from the call,
  // never from the arguments.
  return ChannelRef{call.window(), value->at("__channel").get<std::uint64_t>()};
}

}  // namespace harlowmere::platform
