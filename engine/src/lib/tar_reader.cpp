/*
 * Reads a tar archive, plain or gzip-compressed, from memory through libarchive. It hands each
 * entry to a visitor, along with a function that pulls that entry's bytes on demand. The path
 * helpers split slash-separated paths. They also judge whether a path or a symbolic link target
 * could reach outside the folder an archive is unpacked into, so callers can check every entry
 * before writing anything.
 */
#include "lib/tar_reader.h"

#include <memory>

#include <archive.h>
#include <archive_entry.h>

namespace harlowmere::engine {

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The hard-link test comes before the file type, so an entry that names a hard link is reported as
// hardlink whatever type its header also gives.
TarEntry::Kind kind_of(archive_entry* entry) {
  if (archive_entry_hardlink(entry)) return TarEntry::Kind::hardlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return TarEntry::Kind::file;
    case AE_IFDIR:
      return TarEntry::Kind::directory;
    case AE_IFLNK:
      return TarEntry::Kind::symlink;
    default:
      return TarEntry::Kind::other;
  }
}

}  // namespace

// Empty components and "." are dropped, so "./a//b/" yields {"a", "b"} and "" or "/" yields
// nothing. The views point into the caller's string and last only as long as it does.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool has_parent_reference(std::string_view path) {
  for (auto part : path_components(path)) {
    if (part == "..") return true;
  }
  return false;
}

bool symlink_stays_inside(std::string_view entry_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto parts = path_components(entry_path);
  // Depth starts at the link's own folder: for "a/b/link" that is 2. So "../../x" climbs to 0,
  // then rises to 1, and stays inside. "../../../x" reaches -1 and is refused.
  long depth = parts.empty() ? 0 : static_cast<long>(parts.size()) - 1;
  for (auto part : path_components(target)) {
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

base::Status read_tar_archive(std::string_view body, const TarVisitor& visit) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto reader_error = [&] {
    const char* text = archive_error_string(a.get());
    return base::Status::failure(text ? text : "unknown archive error");
  };
  if (archive_read_open_memory(a.get(), body.data(), body.size()) != ARCHIVE_OK) {
    return reader_error();
  }
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return base::Status::success();
    // Warnings are let through; only results below ARCHIVE_WARN end the walk with the reader's
    // text.
    if (rc < ARCHIVE_WARN) return reader_error();
    TarEntry out;
    const char* path = archive_entry_pathname(entry);
    out.path = path ? path : "";
    out.kind = kind_of(entry);
    out.mode = static_cast<unsigned>(archive_entry_perm(entry));
    if (const char* hard = archive_entry_hardlink(entry)) {
      out.link = hard;
    } else if (const char* soft = archive_entry_symlink(entry)) {
      out.link = soft;
    }
    bool data_failed = false;
    // Pulls the rest of this entry in 64 KiB reads into one string. An entry whose data is never
    // pulled is passed over by the next header read.
    TarDataFn data = [&]() -> base::Result<std::string> {
      std::string bytes;
      char buffer[65536];
      while (true) {
        la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
        if (n < 0) {
          data_failed = true;
          const char* text = archive_error_string(a.get());
          return base::Result<std::string>::failure(text ? text : "unknown archive error");
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
      }
      return bytes;
    };
    if (!visit(out, data)) return base::Status::success();
    // A body that could not be read leaves the reader in no state to go on.
    if (data_failed) return reader_error();
  }
}

}  // namespace harlowmere::engine
