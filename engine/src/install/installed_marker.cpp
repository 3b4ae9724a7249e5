/*
 * Writes, reads and checks a JSON marker file in an engine's folder; a folder counts as complete
 * only when the marker's "complete" field is the boolean true, which the writer always sets.
 */
#include "install/installed_marker.h"

#include <system_error>

#include "base/files.h"
#include "base/json.h"

namespace harlowmere::engine {
namespace fs = std::filesystem;

base::Status write_installed_json(const fs::path& folder, nlohmann::json fields) {
  // A non-object (null, an array) is replaced by an empty object, dropping its contents, so
  // "complete" can always be set.
  if (!fields.is_object()) fields = nlohmann::json::object();
  fields["complete"] = true;
  // Invalid UTF-8 in strings is replaced rather than thrown.
  return base::write_file(folder / kInstalledMarker,
                          fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<nlohmann::json> read_installed_json(const fs::path& folder) {
  auto bytes = base::read_file(folder / kInstalledMarker);
  if (!bytes) return std::nullopt;
  auto parsed = base::parse_json(bytes.value());
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

bool installed_json_complete(const fs::path& folder) {
  auto marker = read_installed_json(folder);
  if (!marker) return false;
  auto it = marker->find("complete");
  // A string "true" or the number 1 counts as incomplete.
  return it != marker->end() && it->is_boolean() && it->get<bool>();
}

void remove_installed_json(const fs::path& folder) {
  std::error_code ec;
  // Errors are ignored, so a missing marker is no failure.
  fs::remove(folder / kInstalledMarker, ec);
}

}  // namespace harlowmere::engine
