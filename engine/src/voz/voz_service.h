#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded_files.h"
#include "base/result.h"
#include "install/download.h"
#include "install/install_steps.h"
#include "process/engine_dirs.h"
#include "process/engine_process.h"

namespace harlowmere::embedded {
// voz_server.mjs, granite-ctc.js, granite-words.js, package.json and
// package-lock.json, byte for byte.
std::span<const base::EmbeddedFile> voz_scripts();
}  // namespace harlowmere::embedded

namespace harlowmere::engine {

using base::Result;
using base::Status;

inline constexpr std::uint16_t kVozPort = 8768;
inline constexpr std::string_view kVozNotInstalled =
    "The Vaz + Iru service is not installed yet, or this version of the app needs it installed "
    "again.";
inline constexpr std::string_view kVozDevelopmentCopy =
    "This is a development copy of the Voz service: run npm install in it instead.";
inline constexpr std::string_view kNodeArchiveIncomplete =
    "The downloaded Node archive did not contain node and npm.";

// Where the Node runtime comes from: the release archive's address and its
// published SHA-256 (64 lower-case hexadecimal digits; empty when none is
// known for this platform, and then nothing is downloaded).
struct NodeSource {
  std::string url;
  std::string sha256;
};

// The Node archive for the platform this program was built for, as set at
// build time (HARLOWMERE_NODE_URL, HARLOWMERE_NODE_SHA256).
NodeSource default_node_source();

// The five install steps, "node" to "done"; the models label holds a "{}"
// for the chosen engines' size labels.
const StepTable& voz_install_steps();

// "node" in the engine's folder: the private runtime, its program and npm.
std::filesystem::path voz_node_dir(const EngineDirs& dirs);
std::filesystem::path voz_node_program(const EngineDirs& dirs);
std::filesystem::path voz_npm_cli(const EngineDirs& dirs);
// The service folder: "app" in the engine's folder, or the development copy.
std::filesystem::path voz_app_dir(const EngineDirs& dirs);

// Development copy: voz_server.mjs and node_modules/@desert-ant-labs/voz in
// it. Normal copy: those two, package-lock.json equal to ours byte for byte,
// a complete installed.json and node/bin/node.
bool voz_installed(const EngineDirs& dirs);

// The installed engine names ("voz", "granite"): none when not installed;
// both for a development copy; else those recorded in installed.json, in its
// order ("voz" alone for a marker that records none).
std::vector<std::string> voz_engines(const EngineDirs& dirs);

// Puts the Node runtime at "node" in `dirs.folder` unless node/bin/node and
// npm's script are both there. The archive is downloaded into an unnamed file
// (at most `limits.max_bytes`) and its SHA-256 checked before anything is
// written; it is unpacked (top folder dropped; ".." entries, links that point
// outside, and every entry or link that would pass through one of the
// archive's own links skipped; modes and links kept; at most `limits.unpack`)
// into a folder beside "node" that replaces "node" only once node and npm are
// in it, so a failure leaves "node" as it was.
// Failures: no digest known ("This build of the application knows no
// checksum for the Node download ({url}), so Node was not downloaded. Use a
// build made with the published SHA-256 of that file."), the download's
// failure sentence (download_failure_sentence for "Node"), "The downloaded
// Node does not match its checksum (got {}). Nothing was installed.", "The
// downloaded Node archive could not be read ({}). Nothing was installed.",
// "Could not unpack Node ({path}): {}", kNodeArchiveIncomplete, or the
// system's error text.
Status ensure_node(const EngineDirs& dirs, const NodeSource& node,
                   const DownloadLimits& limits = {});

// Installs the service for the engines `names` ("voz", "granite"): Node,
// the five service files, npm ci (only when no engine was installed before)
// and the service's --warm for the chosen models, then installed.json with
// the engines installed before followed by the new ones. Each step and each
// output line go to `progress` on the caller's thread.
// Failures: kVozDevelopmentCopy, "Choose what to install: voz or granite.",
// "Could not create {}: {}", ensure_node's, "{label}: could not start ({})",
// "{label} failed (exit {}). {error line, or Last line: ...}", or the
// system's error text for the files.
Status install_voz_service(const EngineDirs& dirs, const NodeSource& node,
                           const std::vector<std::string>& names, const ProgressFn& progress,
                           const DownloadLimits& limits = {});

// Starts voz_server.mjs as `process`'s child on its port unless one runs. A
// normal copy's three code files are brought up to date first, also while it
// runs; a failed write ends the start with the system's error text.
// `allowed_origins` are the web pages that may use the service, handed over
// as ALLOWED_ORIGINS. Failure: kVozNotInstalled, the refresh error, or
// spawn_engine's sentence.
Status start_voz_service(EngineProcess& process, const EngineDirs& dirs,
                         const std::vector<std::string>& allowed_origins);

}  // namespace harlowmere::engine
