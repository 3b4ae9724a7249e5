#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/result.h"
#include "install/download.h"

namespace harlowmere::engine {

// Where the uv installer comes from: the archive's address and its published
// SHA-256 (64 lower-case hexadecimal digits). An empty digest means none is
// known for the platform this program was built for; download_uv then refuses.
struct UvSource {
  std::string url;
  std::string sha256;
};

// The uv release archive for the platform this program was built for, as set
// at build time (HARLOWMERE_UV_URL, HARLOWMERE_UV_SHA256).
UvSource default_uv_source();

// The uv source a program uses: default_uv_source(), unless the test entry
// HARLOWMERE_TEST_UV_URL names an archive on this machine ("http://127.0.0.1:")
// and HARLOWMERE_TEST_UV_SHA256 its digest, as end-to-end tests serve a fake
// uv. Only loopback addresses are taken, so the setting cannot bring in code
// from elsewhere; a half or invalid setting is ignored with a line on
// standard error and the build's source is used.
UvSource uv_source(const base::Environment& env);

// Whether `url` is an http address of 127.0.0.1 with a port and no user part,
// as the parsed address says.
bool is_loopback_test_address(std::string_view url);

// Fetches the uv archive at `url` into an unnamed file beside `folder`,
// checks its SHA-256 against `expected` before anything is written, and puts
// the last regular file named "uv" in the gzip-compressed tar archive at
// "bin/uv" in `folder` (0755). The file is written under a temporary name and
// renamed into place, so an interrupted write never leaves a partial bin/uv
// behind. The archive is refused as a whole when an entry has an absolute
// path, a ".." component, or is a link that points outside the archive. The
// body may weigh at most `limits.max_bytes`, its entries unpack to at most
// `limits.unpack`.
// Failures (sentences):
//   no valid digest known (nothing is fetched): "This build of the application
//     knows no checksum for the uv download ({url}), so uv was not downloaded.
//     Use a build made with the published SHA-256 of that file."
//   download_failure_sentence for "uv": "This computer could not reach {host}
//     to download uv. Check that it is online, then press Try again.", and
//     the like for a refusal or a stall; else "Could not download uv: {client
//     error}"
//   "The downloaded uv does not match its checksum (got {digest}). Nothing was
//     installed."
//   "The downloaded uv archive could not be read ({error}). Nothing was
//     installed." (also when it unpacks past its limits)
//   "The downloaded uv archive holds an unsafe entry ({path}). Nothing was
//     installed."
//   "The downloaded archive did not contain uv."
//   or the system's error text when bin/ or the file cannot be written.
base::Status download_uv(const std::filesystem::path& folder, const std::string& url,
                         const std::string& expected, const DownloadLimits& limits = {});

// "bin/uv" in an engine's folder.
std::filesystem::path uv_program(const std::filesystem::path& folder);

// download_uv from `source` unless "bin/uv" already exists in `folder`, so a
// second install reuses the uv that is there and makes no request.
base::Status ensure_uv(const std::filesystem::path& folder, const UvSource& source,
                       const DownloadLimits& limits = {});

}  // namespace harlowmere::engine
