/*
 * Thin wrappers that create folders, set mode 0755 and write embedded files, each giving a
 * base::Status. refresh_embedded_files compares every embedded file with its copy on disk,
 * rewrites only those that differ or cannot be read, and collects each failed write.
 */
#include "install/installer_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "system/child_process.h"

namespace harlowmere::engine {
namespace fs = std::filesystem;

base::Status make_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::Status::failure(ec.message());
  return base::Status::success();
}

base::Status make_executable(const fs::path& path) {
  if (chmod(path.c_str(), 0755) != 0)
    return base::Status::failure(platform::system_error_text(errno));
  return base::Status::success();
}

base::Status write_embedded_files(const fs::path& dir, std::span<const base::EmbeddedFile> files) {
  for (const auto& file : files) {
    if (auto written = base::write_file(dir / fs::path(std::string(file.path)), file.bytes);
        !written) {
      return written;
    }
  }
  return base::Status::success();
}

std::vector<RefreshFailure> refresh_embedded_files(const EngineDirs& dirs, const fs::path& dir,
                                                   std::span<const base::EmbeddedFile> files,
                                                   bool stop_at_first_failure) {
  std::vector<RefreshFailure> failures;
  // A development copy returns the empty list before any file is read, so it looks like a refresh
  // with no failures.
  if (is_development_copy(dirs)) return failures;
  for (const auto& file : files) {
    fs::path path = dir / fs::path(std::string(file.path));
    auto on_disk = base::read_file(path);
    // A read failure is not reported on its own: it falls through to a rewrite, and only that
    // write's failure is recorded.
    if (on_disk && on_disk.value() == file.bytes) continue;
    if (auto written = base::write_file(path, file.bytes); !written) {
      failures.push_back({path, written.error()});
      if (stop_at_first_failure) break;
    }
  }
  return failures;
}

}  // namespace harlowmere::engine
