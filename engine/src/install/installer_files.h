#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/embedded_files.h"
#include "base/result.h"
#include "process/engine_dirs.h"

namespace harlowmere::engine {

// Creates `path` and its missing parents (0777 before the umask); an existing
// folder is no error. Failure: the system's error text.
base::Status make_dirs(const std::filesystem::path& path);

// Sets the file's permission bits to 0755. Failure: the system's error text.
base::Status make_executable(const std::filesystem::path& path);

// Writes each embedded file into `dir` under its own name, byte for byte, in
// order; the first failure ends it with the system's error text.
base::Status write_embedded_files(const std::filesystem::path& dir,
                                  std::span<const base::EmbeddedFile> files);

// A service file that could not be brought up to date.
struct RefreshFailure {
  std::filesystem::path path;
  std::string error;
};

// Brings the embedded files in `dir` up to date before a start: a file that
// cannot be read, or whose bytes differ, is written again. A development copy
// (`dirs.dev_dir` set) is never written: then nothing happens. With
// `stop_at_first_failure` the first failed write ends the refresh; otherwise
// every file is tried. Returns the failed writes.
std::vector<RefreshFailure> refresh_embedded_files(const EngineDirs& dirs,
                                                   const std::filesystem::path& dir,
                                                   std::span<const base::EmbeddedFile> files,
                                                   bool stop_at_first_failure);

}  // namespace harlowmere::engine
