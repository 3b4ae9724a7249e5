#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace harlowmere::base {

// One file carried inside the program, keyed by its path relative to the
// folder it was embedded from (e.g. "follow/index.html").
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

// The bytes of `path` in `files`, or none.
inline std::optional<std::string_view> find_embedded(std::span<const EmbeddedFile> files,
                                                     std::string_view path) {
  for (const auto& file : files) {
    if (file.path == path) return file.bytes;
  }
  return std::nullopt;
}

}  // namespace harlowmere::base
