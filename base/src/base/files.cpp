#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace harlowmere::base {
namespace {

std::string error_text(int err) { return std::system_category().message(err); }

// A name beside `file` that no other call, in this process or another, uses
// at the same time: two threads replacing one file must not share a
// temporary, or one renames the other's half-written bytes into place.
std::filesystem::path temporary_beside(const std::filesystem::path& file) {
  static std::atomic<unsigned long> next{0};
  std::filesystem::path temporary = file;
  temporary += fmt::format(".{}.{}.tmp", ::getpid(), next.fetch_add(1));
  return temporary;
}

// Opens `file` with `flags` and writes all of `bytes`; errno tells why not.
bool write_all(const std::filesystem::path& file, std::string_view bytes, int flags,
               unsigned mode) {
  UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, static_cast<mode_t>(mode)));
  if (!fd.valid()) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      fd.reset();
      errno = saved == EEXIST || saved == 0 ? EIO : saved;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd.close() == 0;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Result<std::string>::failure(error_text(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<std::string>::failure(error_text(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Status write_file(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
  if (!write_all(file, bytes, O_TRUNC, mode)) return Status::failure(error_text(errno));
  return Status::success();
}

bool create_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                            unsigned mode) {
  std::error_code ec;
  const std::filesystem::path temporary = temporary_beside(file);
  if (!write_all(temporary, bytes, O_TRUNC, mode)) {
    std::filesystem::remove(temporary, ec);
    return false;
  }
  int linked = ::link(temporary.c_str(), file.c_str());
  int link_errno = errno;
  std::filesystem::remove(temporary, ec);
  if (linked == 0) return true;
  if (link_errno == EEXIST) return false;
  // Some file systems have no hard links: create the file exclusively instead.
  if (write_all(file, bytes, O_EXCL, mode)) return true;
  if (errno != EEXIST) std::filesystem::remove(file, ec);
  return false;
}

Status replace_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                               unsigned mode) {
  const std::filesystem::path temporary = temporary_beside(file);
  std::error_code ec;
  if (!write_all(temporary, bytes, O_TRUNC, mode)) {
    const int saved = errno;
    std::filesystem::remove(temporary, ec);
    return Status::failure(error_text(saved));
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int saved = errno;
    std::filesystem::remove(temporary, ec);
    return Status::failure(error_text(saved));
  }
  return Status::success();
}

}  // namespace harlowmere::base
