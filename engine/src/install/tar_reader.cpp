/*
 * Walks a gzip-compressed or plain tar archive with libarchive, giving each entry's header to a
 * visitor together with a callback that streams its body. Size limits are enforced twice: on the
 * sizes headers announce, before any body is inflated, and again on the bytes actually read. The
 * path helpers split slash-separated paths lexically so callers can refuse absolute, climbing or
 * escaping entries.
 */
#include "install/tar_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "base/utf8.h"
#include "install/download.h"
#include "system/child_process.h"

namespace harlowmere::engine {

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

TarEntry::Kind kind_of(archive_entry* entry) {
  // A hard link is classified first, whatever file type its header also carries.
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

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // Empty parts from doubled or leading slashes and "." parts are skipped, so "./a//b/" gives a
    // and b, and "/etc" gives just etc; callers test for a leading slash themselves.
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
  // Depth starts at the link's own folder: for "a/b/link" it is 2, so "../../x" goes 1, 0, 1 and
  // stays inside, while "../../../x" reaches -1 and is refused. Depth is checked after each step,
  // so climbing out and back in is still refused.
  long depth = parts.empty() ? 0 : static_cast<long>(parts.size()) - 1;
  for (auto part : path_components(target)) {
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

base::Status read_tar_archive(int fd, const ArchiveLimits& limits, const TarVisitor& visit) {
  // Starts from byte 0 whatever the descriptor's offset, so one open file can be walked more than
  // once.
  if (::lseek(fd, 0, SEEK_SET) < 0)
    return base::Status::failure(platform::system_error_text(errno));
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto reader_error = [&] {
    const char* text = archive_error_string(a.get());
    return base::Status::failure(text ? text : "unknown archive error");
  };
  if (archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK) return reader_error();
  auto too_large = [](std::string_view path, std::uint64_t limit) {
    return base::Status::failure(
        fmt::format("{} unpacks to more than {}", base::utf8_lossy(path), mebibytes(limit)));
  };
  auto total_too_large = [&] {
    return base::Status::failure(
        fmt::format("the archive unpacks to more than {}", mebibytes(limits.max_total_bytes)));
  };
  // What the headers announced, so a bomb is refused before it is inflated,
  // and what the contents really gave, in case a header understates them.
  std::uint64_t announced = 0;
  std::uint64_t unpacked = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return base::Status::success();
    // A warning still yields the entry; only worse codes end the walk.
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
    if (archive_entry_size_is_set(entry)) {
      const auto size =
          static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
      if (size > limits.max_entry_bytes) return too_large(out.path, limits.max_entry_bytes);
      announced += size;
      if (announced > limits.max_total_bytes) return total_too_large();
    }
    std::optional<std::string> data_failure;
    // Captures this loop's entry and the reader, so it is valid only during the visit; a body the
    // visitor never reads is left to the next header read to skip.
    TarDataFn data = [&](const TarSink& sink) -> base::Status {
      auto fail = [&](base::Status status) {
        data_failure = status.error();
        return status;
      };
      std::uint64_t entry_bytes = 0;
      char buffer[65536];
      while (true) {
        la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
        if (n < 0) {
          const char* text = archive_error_string(a.get());
          return fail(base::Status::failure(text ? text : "unknown archive error"));
        }
        if (n == 0) return base::Status::success();
        entry_bytes += static_cast<std::uint64_t>(n);
        unpacked += static_cast<std::uint64_t>(n);
        if (entry_bytes > limits.max_entry_bytes) {
          return fail(too_large(out.path, limits.max_entry_bytes));
        }
        if (unpacked > limits.max_total_bytes) return fail(total_too_large());
        if (auto taken = sink(std::string_view(buffer, static_cast<std::size_t>(n))); !taken) {
          return fail(taken);
        }
      }
    };
    // A visitor returning false ends the walk as a success even when its data call failed, since
    // data_failure is checked only after this.
    if (!visit(out, data)) return base::Status::success();
    // A body that could not be read leaves the reader in no state to go on.
    if (data_failure) return base::Status::failure(*data_failure);
  }
}

}  // namespace harlowmere::engine
