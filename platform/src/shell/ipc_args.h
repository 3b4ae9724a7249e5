#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/ipc.h"

namespace harlowmere::platform {

// The JSON types a command reads from its arguments object.
enum class ArgKind { boolean, text, text_list, text_or_null, channel };

// "a boolean", "a text", "an array of texts", "a text or null", "a channel".
std::string_view arg_kind_words(ArgKind kind);

// "The command "{name}" needs the argument "{key}" as {kind words}."
std::string argument_error_text(std::string_view command, std::string_view key, ArgKind kind);

// Whether `value` has the JSON shape of `kind`. A channel crosses as
// {"__channel": id} with id a non-negative integer.
bool matches_kind(const nlohmann::json& value, ArgKind kind);

// The window shell's argument reader: the value of `key` in the call's
// arguments object, or the argument sentence when the key is missing or its
// value has another type. Extra keys are ignored.
base::Result<bool> read_bool(const IpcCall& call, const std::string& key);
base::Result<std::string> read_text(const IpcCall& call, const std::string& key);
base::Result<std::vector<std::string>> read_text_list(const IpcCall& call, const std::string& key);
base::Result<std::optional<std::string>> read_text_or_null(const IpcCall& call,
                                                           const std::string& key);
// The channel belongs to the calling window.
base::Result<ChannelRef> read_channel(const IpcCall& call, const std::string& key);

}  // namespace harlowmere::platform
