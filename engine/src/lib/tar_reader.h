#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace harlowmere::engine {

// One entry of a tar archive as its header describes it.
struct TarEntry {
  enum class Kind { file, directory, symlink, hardlink, other };
  // The path as stored (long pax and GNU names already joined).
  std::string path;
  Kind kind = Kind::other;
  // Permission bits (and set-id bits) of the entry.
  unsigned mode = 0;
  // A symbolic link's target, or the archive path a hard link names.
  std::string link;
};

// Gives the entry's contents; call it at most once, during the visit.
using TarDataFn = std::function<base::Result<std::string>()>;

// Called for each entry in archive order; false stops the walk.
using TarVisitor = std::function<bool(const TarEntry& entry, const TarDataFn& data)>;

// Walks the (gzip-compressed or plain) tar archive held in `body`. The one
// archive reader of the installers, so that uv and Node archives are read by
// the same rules. Failure: the reader's own text when the archive is not a
// tar archive or is cut short; a walk stopped by `visit` is a success.
base::Status read_tar_archive(std::string_view body, const TarVisitor& visit);

// The non-empty components of a slash-separated path, "." left out.
std::vector<std::string_view> path_components(std::string_view path);

// Whether a component of `path` is "..".
bool has_parent_reference(std::string_view path);

// Whether a symbolic link at `entry_path` (relative to some top folder)
// pointing at `target` stays inside that folder: the target is relative and,
// read from the link's own folder, never climbs above the top.
bool symlink_stays_inside(std::string_view entry_path, std::string_view target);

}  // namespace harlowmere::engine
