#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace harlowmere::engine {

// The most one archive entry, and all entries together, may unpack to. Node
// unpacks to about 190 MB with a 120 MB program, uv to about 50 MB: a small
// archive that unpacks past these is refused before it fills memory or disk.
inline constexpr std::uint64_t kMaxEntryBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxUnpackedBytes = 1024ull << 20;

struct ArchiveLimits {
  std::uint64_t max_entry_bytes = kMaxEntryBytes;
  std::uint64_t max_total_bytes = kMaxUnpackedBytes;
};

// One entry of a tar archive as its header describes it.
struct TarEntry {
  enum class Kind { file, directory, symlink, hardlink, other };
  // The path as stored (long pax and GNU names already joined). Outside
  // bytes: not necessarily UTF-8.
  std::string path;
  Kind kind = Kind::other;
  // Permission bits (and set-id bits) of the entry.
  unsigned mode = 0;
  // A symbolic link's target, or the archive path a hard link names.
  std::string link;
};

// Receives an entry's contents piece by piece; a failure stops the walk.
using TarSink = std::function<base::Status(std::string_view piece)>;

// Streams the entry's contents into the sink; call it at most once, during
// the visit. Fails with the sink's failure, the reader's text, or when the
// entry passes the limits.
using TarDataFn = std::function<base::Status(const TarSink& sink)>;

// Called for each entry in archive order; false stops the walk.
using TarVisitor = std::function<bool(const TarEntry& entry, const TarDataFn& data)>;

// Walks the (gzip-compressed or plain) tar archive in the open file `fd`,
// from its start. The one archive reader of the installers, so that uv and
// Node archives are read by the same rules. Failure: the reader's own text
// when the archive is not a tar archive or is cut short, or "{path} unpacks
// to more than {n} MiB" / "the archive unpacks to more than {n} MiB" as soon
// as a header announces (or the contents reach) more than `limits` allow; a
// walk stopped by `visit` is a success. Entry paths in these texts are
// repaired to valid UTF-8.
base::Status read_tar_archive(int fd, const ArchiveLimits& limits, const TarVisitor& visit);

// The non-empty components of a slash-separated path, "." left out.
std::vector<std::string_view> path_components(std::string_view path);

// Whether a component of `path` is "..".
bool has_parent_reference(std::string_view path);

// Whether a symbolic link at `entry_path` (relative to some top folder)
// pointing at `target` stays inside that folder: the target is relative and,
// read from the link's own folder, never climbs above the top. Lexical only:
// a link along the way is not followed.
bool symlink_stays_inside(std::string_view entry_path, std::string_view target);

}  // namespace harlowmere::engine
