#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace harlowmere::base {

// Every byte of `file`, or the system's reason it could not be read
// ("No such file or directory").
Result<std::string> read_file(const std::filesystem::path& file);

// Creates `file` (or empties the one there) with `mode` before the umask, and
// writes all of `bytes`; or the system's reason it could not. A file that
// already exists keeps its mode.
Status write_file(const std::filesystem::path& file, std::string_view bytes, unsigned mode = 0666);

// Creates `file` holding `bytes` unless something already exists at that
// path. The bytes are written beside it and linked into place, so a reader
// never sees half of them and a file that appeared meanwhile is left alone.
// True when `file` now holds `bytes` because of this call.
bool create_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                            unsigned mode = 0644);

// Replaces whatever file is at `file` with one holding `bytes`: they are
// written to a temporary name beside it and renamed into place, so a reader
// sees the old content or the new, never half. Fails with the system's text;
// the temporary file is then removed and `file` is left as it was.
Status replace_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                               unsigned mode = 0644);

}  // namespace harlowmere::base
