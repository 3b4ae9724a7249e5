#include "lib/uv_download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "lib/build_settings.h"
#include "lib/child_spawn.h"
#include "lib/installer_toolkit.h"

namespace harlowmere::engine {
namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> components(std::string_view path) {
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
  for (auto part : components(path)) {
    if (part == "..") return true;
  }
  return false;
}

// A symbolic link stays inside the archive when, read from the link's own
// folder, its target never climbs above the archive's top.
bool symlink_stays_inside(std::string_view entry_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto parts = components(entry_path);
  long depth = parts.empty() ? 0 : static_cast<long>(parts.size()) - 1;
  for (auto part : components(target)) {
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

struct ScannedArchive {
  std::optional<std::string> uv;      // bytes of the last regular "uv"
  std::optional<std::string> unsafe;  // path of the first unsafe entry
  std::optional<std::string> error;   // the archive could not be read
};

// Reads the whole archive before anything is written, so a refused archive
// leaves the folder as it was.
ScannedArchive scan_archive(std::string_view body) {
  ScannedArchive scan;
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto fail = [&] {
    const char* text = archive_error_string(a.get());
    scan.error = text ? text : "unknown archive error";
    return scan;
  };
  if (archive_read_open_memory(a.get(), body.data(), body.size()) != ARCHIVE_OK) return fail();
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail();
    const char* raw_path = archive_entry_pathname(entry);
    std::string path = raw_path ? raw_path : "";
    const char* symlink = archive_entry_symlink(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    bool unsafe = path.empty() || path.front() == '/' || has_parent_reference(path) ||
                  (symlink && !symlink_stays_inside(path, symlink)) ||
                  (hardlink && (hardlink[0] == '/' || has_parent_reference(hardlink)));
    if (unsafe) {
      scan.unsafe = path;
      return scan;
    }
    auto parts = components(path);
    bool is_uv = !parts.empty() && parts.back() == "uv" &&
                 archive_entry_filetype(entry) == AE_IFREG && !hardlink && !symlink;
    if (!is_uv) continue;
    std::string data;
    char buffer[65536];
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n < 0) return fail();
      if (n == 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    scan.uv = std::move(data);
  }
  return scan;
}

// Writes `bytes` beside `target` under a temporary name and renames it into
// place, so `target` is either the old file or the whole new one.
base::Status replace_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + "-XXXXXX")).string();
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::Status::failure(detail::error_text(errno));
  auto fail = [&](int err) {
    close(fd);
    unlink(temp.c_str());
    return base::Status::failure(detail::error_text(err));
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return base::Status::failure(detail::error_text(err));
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return base::Status::failure(detail::error_text(err));
  }
  return base::Status::success();
}

}  // namespace

fs::path uv_program(const fs::path& folder) { return folder / "bin" / "uv"; }

base::Status ensure_uv(const fs::path& folder, const UvSource& source,
                       const DownloadLimits& limits) {
  std::error_code ec;
  if (fs::exists(uv_program(folder), ec)) return base::Status::success();
  return download_uv(folder, source.url, source.sha256, limits);
}

UvSource default_uv_source() { return {build::kUvArchiveUrl, build::kUvArchiveSha256}; }

base::Status download_uv(const fs::path& folder, const std::string& url,
                         const std::string& expected, const DownloadLimits& limits) {
  if (!base::is_sha256_hex(expected)) {
    return base::Status::failure(fmt::format(
        "This build of the application knows no checksum for the uv download ({}), so uv was "
        "not downloaded. Use a build made with the published SHA-256 of that file.",
        url));
  }
  auto body = fetch_url(url, limits);
  if (!body) return base::Status::failure(fmt::format("Could not download uv: {}", body.error()));

  std::string digest = base::sha256_hex(body.value());
  if (digest != expected) {
    return base::Status::failure(fmt::format(
        "The downloaded uv does not match its checksum (got {}). Nothing was installed.", digest));
  }

  ScannedArchive scan = scan_archive(body.value());
  if (scan.error) {
    return base::Status::failure(fmt::format(
        "The downloaded uv archive could not be read ({}). Nothing was installed.", *scan.error));
  }
  if (scan.unsafe) {
    return base::Status::failure(
        fmt::format("The downloaded uv archive holds an unsafe entry ({}). Nothing was installed.",
                    *scan.unsafe));
  }
  if (!scan.uv) return base::Status::failure("The downloaded archive did not contain uv.");

  fs::path bin = folder / "bin";
  if (auto made = make_dirs(bin); !made) return made;
  fs::path uv = uv_program(folder);
  if (auto written = replace_file(uv, *scan.uv, 0755); !written) return written;
  (void)make_executable(uv);
  return base::Status::success();
}

}  // namespace harlowmere::engine
