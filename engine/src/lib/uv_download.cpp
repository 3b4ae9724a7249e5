/*
 * Installs the uv program into an engine folder. It downloads a tar archive, checks its SHA-256
 * against a known value and scans every entry for paths that could escape the folder. Only then
 * does it write the single uv binary into bin/, through a temporary file and a rename. The source
 * comes from the build, or from two test variables accepted only for a loopback HTTP address with
 * a well-formed checksum. A folder that already holds bin/uv is left alone.
 */
#include "lib/uv_download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "lib/build_settings.h"
#include "lib/child_spawn.h"
#include "lib/installer_files.h"
#include "lib/tar_reader.h"

namespace harlowmere::engine {
namespace fs = std::filesystem;

namespace {

struct ScannedArchive {
  std::optional<std::string> uv;      // bytes of the last regular "uv"
  std::optional<std::string> unsafe;  // path of the first unsafe entry
  std::optional<std::string> error;   // the archive could not be read
};

// Reads the whole archive before anything is written, so a refused archive
// leaves the folder as it was.
ScannedArchive scan_archive(std::string_view body) {
  ScannedArchive scan;
  auto read = read_tar_archive(body, [&](const TarEntry& entry, const TarDataFn& data) {
    const std::string& path = entry.path;
    // An entry is refused when its path is empty, absolute or has a ".." component. A symbolic
    // link is refused when it points outside its top folder, and a hard link when it names an
    // empty, absolute or climbing path. The first refusal stops the walk.
    bool unsafe =
        path.empty() || path.front() == '/' || has_parent_reference(path) ||
        (entry.kind == TarEntry::Kind::symlink && !symlink_stays_inside(path, entry.link)) ||
        (entry.kind == TarEntry::Kind::hardlink &&
         (entry.link.empty() || entry.link.front() == '/' || has_parent_reference(entry.link)));
    if (unsafe) {
      scan.unsafe = path;
      return false;
    }
    auto parts = path_components(path);
    // Only regular files whose last component is "uv" are read, at any depth. A later one
    // overwrites an earlier, so "pkg/uv" followed by "pkg/bin/uv" keeps the second.
    if (parts.empty() || parts.back() != "uv" || entry.kind != TarEntry::Kind::file) return true;
    auto bytes = data();
    if (!bytes) {
      scan.error = bytes.error();
      return false;
    }
    scan.uv = std::move(bytes.value());
    return true;
  });
  // A walk the visitor stopped counts as a success, so an error recorded there is kept; otherwise
  // a failed walk supplies the text.
  if (!read && !scan.error) scan.error = read.error();
  return scan;
}

// Writes `bytes` beside `target` under a temporary name and renames it into
// place, so `target` is either the old file or the whole new one.
base::Status replace_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  // The temporary file sits in the target's own folder so the rename stays on one file system. For
  // bin/uv it is bin/.uv-XXXXXX, and mkostemp replaces the six X.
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
  // Mode and contents are made durable before the rename, so the name never points at a partly
  // written or non-executable file.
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
  // A failed existence check counts as absent and leads to a download.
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
  // Both unset means the build's source. Only one set, or either malformed, is reported on stderr
  // and also falls back to it.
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
  // Every check comes before any write: known checksum, download, digest match and full scan, then
  // the folder and the file.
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
  // Mode 0755 is already set by replace_file, so the result of make_executable is discarded.
  if (auto written = replace_file(uv, *scan.uv, 0755); !written) return written;
  (void)make_executable(uv);
  return base::Status::success();
}

}  // namespace harlowmere::engine
