#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace harlowmere::engine {

// The file in an engine's folder that says its install ran to the end.
inline constexpr std::string_view kInstalledMarker = "installed.json";

// Writes `fields` with "complete": true as installed.json in `folder`: one
// line, no spaces, keys in byte order, no final newline. Call it only as the
// last act of a successful install. `fields` must be a JSON object.
// Failure: the system's error text.
base::Status write_installed_json(const std::filesystem::path& folder, nlohmann::json fields);

// The marker as a JSON object; none when missing, unreadable or not an object.
std::optional<nlohmann::json> read_installed_json(const std::filesystem::path& folder);

// True only when the marker is an object whose "complete" is the JSON true.
bool installed_json_complete(const std::filesystem::path& folder);

// Deletes the marker; a missing file is no error, other failures are ignored.
void remove_installed_json(const std::filesystem::path& folder);

}  // namespace harlowmere::engine
