#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "install/tar_reader.h"
#include "system/child_process.h"

namespace harlowmere::engine {

// The most a tool archive may weigh. The releases we fetch weigh about 20 MB
// (uv) and 50 MB (Node); a body past this is refused instead of filling the
// disk.
inline constexpr std::uint64_t kMaxDownloadBytes = 256ull << 20;

// How a download gives up. There is no limit on the whole exchange, so a large
// archive on a slow link still arrives; a stalled one fails.
struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{30000};
  // The transfer fails when no byte of the body arrived for this long
  // (counted from the start until the first byte).
  std::chrono::milliseconds stall_limit{30000};
  int max_redirects = 10;
  // The body fails once it passes this many bytes (or announces more).
  std::uint64_t max_bytes = kMaxDownloadBytes;
  // What the downloaded archive may unpack to.
  ArchiveLimits unpack;
};

// A downloaded body, kept in a file without a name that goes when this does,
// so nothing of a refused download is left anywhere.
struct DownloadedFile {
  base::UniqueFd file;
  std::uint64_t size = 0;
  // SHA-256 of the body, 64 lower-case hexadecimal digits.
  std::string sha256;
};

// What a failed download means for the person who asked for it.
enum class DownloadTrouble {
  other,
  // No connection came about: no network, no name service, a firewall.
  unreachable,
  // The server answered with a status that is not a success.
  refused,
  // No data arrived for the stall limit.
  stalled,
};

// Fetches `url` (http or https only, redirects followed, certificates
// verified), streaming the body to an unnamed file in `scratch_dir` (or the
// system's temporary folder when that folder does not exist) and digesting
// it on the way. A failed connection, a status that is not a success or a
// broken body give the client's own error text (for example "The requested
// URL returned error: 404"); a stall gives "no data arrived for {n} seconds";
// a body past the limit "the file is larger than {n} MiB, more than it may
// be"; the application quitting "the application is quitting", a cancelled
// install "the install was cancelled". On failure, `trouble` (when given)
// says what kind it was. Blocking; callable from any thread.
base::Result<DownloadedFile> download_to_file(const std::string& url,
                                              const std::filesystem::path& scratch_dir,
                                              const DownloadLimits& limits = {},
                                              DownloadTrouble* trouble = nullptr);

// The sentence a person reads when the download of `what` ("uv", "Node")
// from `url` failed with the client's `error`: what to check and do when the
// host could not be reached, refused or stalled; "Could not download {what}:
// {error}" otherwise.
std::string download_failure_sentence(std::string_view what, const std::string& url,
                                      DownloadTrouble trouble, const std::string& error);

// "{n} MiB" for a byte count, rounded down, as the caps are said to a person.
std::string mebibytes(std::uint64_t bytes);

}  // namespace harlowmere::engine
