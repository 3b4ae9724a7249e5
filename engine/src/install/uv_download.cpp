/*
 * Installs uv from a downloaded release archive. The body is fetched to a file and its SHA-256
 * checked. The archive is then scanned for unsafe entries and for the position of uv, and only
 * then is that one entry streamed into a temporary file that is renamed to bin/uv. The archive is
 * thus read twice through the same descriptor, and copy_entry finds uv by the entry count recorded
 * in the scan. uv_source chooses between the build's source and a loopback test source from the
 * environment.
 */
#include "install/uv_download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "install/build_settings.h"
#include "install/installer_files.h"
#include "install/tar_reader.h"
#include "system/child_process.h"

namespace harlowmere::engine {
namespace fs = std::filesystem;

namespace {

// uv is an entry index counted over every entry in archive order, which copy_entry later counts
// the same way.
struct ScannedArchive {
  std::optional<std::size_t> uv;      // position of the last regular "uv"
  std::optional<std::string> unsafe;  // path of the first unsafe entry
  std::optional<std::string> error;   // the archive could not be read
};

// Reads the whole archive (headers only) before anything is written, so a
// refused archive leaves the folder as it was.
ScannedArchive scan_archive(int fd, const ArchiveLimits& limits) {
  ScannedArchive scan;
  std::size_t position = 0;
  auto read = read_tar_archive(fd, limits, [&](const TarEntry& entry, const TarDataFn&) {
    const std::string& path = entry.path;
    // An entry is refused for an empty or absolute path, a ".." component, a symbolic link leaving
    // the top folder, or a hard link naming an absolute or climbing path. The leading-slash tests
    // are needed because path_components drops empty parts.
    bool unsafe =
        path.empty() || path.front() == '/' || has_parent_reference(path) ||
        (entry.kind == TarEntry::Kind::symlink && !symlink_stays_inside(path, entry.link)) ||
        (entry.kind == TarEntry::Kind::hardlink &&
         (entry.link.empty() || entry.link.front() == '/' || has_parent_reference(entry.link)));
    if (unsafe) {
      scan.unsafe = base::utf8_lossy(path);
      // Returning false stops the walk, which read_tar_archive reports as a success, so the
      // refusal is carried by scan.unsafe alone.
      return false;
    }
    auto parts = path_components(path);
    // Later matches overwrite earlier ones, so the last regular file whose final component is uv
    // wins: "uv-x/uv" matches, a symbolic link named uv does not.
    if (!parts.empty() && parts.back() == "uv" && entry.kind == TarEntry::Kind::file) {
      scan.uv = position;
    }
    ++position;
    return true;
  });
  if (!read) scan.error = read.error();
  return scan;
}

base::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Short writes resume where they stopped; interrupted ones are retried.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Status::failure(platform::system_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Status::success();
}

// Writes `target` beside itself under a temporary name through `fill` and
// renames it into place, so `target` is either the old file or the whole new
// one.
base::Status replace_file(const fs::path& target, mode_t mode,
                          const std::function<base::Status(int fd)>& fill) {
  // For bin/uv the temporary name is bin/.uv-XXXXXX; staying in the same folder keeps the rename
  // within one file system.
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + "-XXXXXX")).string();
  base::UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return base::Status::failure(platform::system_error_text(errno));
  auto fail = [&](base::Status status) {
    fd.reset();
    unlink(temp.c_str());
    return status;
  };
  if (auto filled = fill(fd.get()); !filled) return fail(filled);
  // The mode is set and the data synced before the rename, so the target name never shows a file
  // lacking either.
  if (fchmod(fd.get(), mode) != 0 || fsync(fd.get()) != 0) {
    return fail(base::Status::failure(platform::system_error_text(errno)));
  }
  // A close error is reported too; errno is saved first because unlink may change it.
  if (fd.close() != 0) {
    int err = errno;
    unlink(temp.c_str());
    return base::Status::failure(platform::system_error_text(err));
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return base::Status::failure(platform::system_error_text(err));
  }
  return base::Status::success();
}

// Streams the entry at `position` of the archive in `archive_fd` into `fd`.
// A failure to write gives the system's text; one to read, the sentence for
// an archive that could not be read.
base::Status copy_entry(int archive_fd, std::size_t position, const ArchiveLimits& limits, int fd) {
  std::size_t at = 0;
  std::optional<base::Status> copied;
  std::optional<base::Status> write_failure;
  auto read = read_tar_archive(archive_fd, limits, [&](const TarEntry&, const TarDataFn& data) {
    // at counts every entry, as scan_archive's position does, so index N here is the Nth entry
    // there.
    if (at++ != position) return true;
    copied = data([&](std::string_view piece) {
      auto wrote = write_all(fd, piece);
      if (!wrote) write_failure = wrote;
      return wrote;
    });
    return false;
  });
  // A write failure is returned with the system's text unwrapped; reader and limit failures get
  // the archive sentence.
  if (write_failure) return *write_failure;
  if (copied && copied->ok()) return *copied;
  // With no copied status the walk ended before the index was reached: a reader error if the walk
  // failed, otherwise the archive held fewer entries than at scan time.
  std::string why = copied  ? copied->error()
                    : !read ? read.error()
                            : "it changed while it was read";
  return base::Status::failure(
      fmt::format("The downloaded uv archive could not be read ({}). Nothing was installed.", why));
}

}  // namespace

fs::path uv_program(const fs::path& folder) { return folder / "bin" / "uv"; }

base::Status ensure_uv(const fs::path& folder, const UvSource& source,
                       const DownloadLimits& limits) {
  std::error_code ec;
  // An error from exists counts as absent, so the download is tried.
  if (fs::exists(uv_program(folder), ec)) return base::Status::success();
  return download_uv(folder, source.url, source.sha256, limits);
}

UvSource default_uv_source() { return {build::kUvArchiveUrl, build::kUvArchiveSha256}; }

bool is_loopback_test_address(std::string_view url) {
  // Judged on the parsed address, never on its text: "http://127.0.0.1:x@host/"
  // starts like a loopback address but names another host.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const boost::urls::url_view& address = *parsed;
  return address.scheme_id() == boost::urls::scheme::http && !address.has_userinfo() &&
         address.host_type() == boost::urls::host_type::ipv4 &&
         address.host_ipv4_address() == boost::urls::ipv4_address::loopback() &&
         address.has_port() && address.port_number() != 0;
}

UvSource uv_source(const base::Environment& env) {
  auto url = env.get("HARLOWMERE_TEST_UV_URL");
  auto sha = env.get("HARLOWMERE_TEST_UV_SHA256");
  if (!url && !sha) return default_uv_source();
  if (url && sha && is_loopback_test_address(*url) && base::is_sha256_hex(*sha)) {
    return {*url, *sha};
  }
  std::fprintf(stderr,
               "uv: HARLOWMERE_TEST_UV_URL and HARLOWMERE_TEST_UV_SHA256 are ignored; set both, "
               "with an address on http://127.0.0.1: and 64 lower-case hexadecimal digits.\n");
  return default_uv_source();
}

base::Status download_uv(const fs::path& folder, const std::string& url,
                         const std::string& expected, const DownloadLimits& limits) {
  // This check runs before any request, so an empty build digest means nothing is fetched.
  if (!base::is_sha256_hex(expected)) {
    return base::Status::failure(fmt::format(
        "This build of the application knows no checksum for the uv download ({}), so uv was "
        "not downloaded. Use a build made with the published SHA-256 of that file.",
        url));
  }
  DownloadTrouble trouble = DownloadTrouble::other;
  // The body is written into the folder's parent, beside the engine folder rather than inside it.
  auto body = download_to_file(url, folder.parent_path(), limits, &trouble);
  if (!body) {
    return base::Status::failure(download_failure_sentence("uv", url, trouble, body.error()));
  }

  const std::string& digest = body.value().sha256;
  if (digest != expected) {
    return base::Status::failure(fmt::format(
        "The downloaded uv does not match its checksum (got {}). Nothing was installed.", digest));
  }

  const int archive = body.value().file.get();
  // The scan must succeed before bin/ is created, so a refused archive writes nothing.
  ScannedArchive scan = scan_archive(archive, limits.unpack);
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
  auto written = replace_file(
      uv, 0755, [&](int fd) { return copy_entry(archive, *scan.uv, limits.unpack, fd); });
  if (!written) return written;
  (void)make_executable(uv);
  return base::Status::success();
}

}  // namespace harlowmere::engine
