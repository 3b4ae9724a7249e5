#pragma once

// Facts about the machine (memory, disk, processor, operating system), read
// from the files and tools Linux offers. Every function reads only, never
// fails and gives its fallback (0 or "") for what cannot be read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace harlowmere::platform {

// Runs `program` (looked up through PATH, no shell) with `arguments`,
// standard input and standard error on /dev/null, and gives its standard
// output as UTF-8 (invalid sequences become U+FFFD) without white space at
// either end. The exit status is ignored; a program that cannot start gives "".
// Blocks until the program ends.
std::string run_trimmed(const std::string& program, const std::vector<std::string>& arguments);

// How the facts run a tool: run_trimmed, or a test's stand-in.
using ToolRunner = std::function<std::string(const std::string&, const std::vector<std::string>&)>;

// An unsigned 64-bit decimal number with an optional leading "+"; anything
// else, empty text or an overflow gives 0.
std::uint64_t parse_count(std::string_view text);

// The fourth field of the second line of `df -k` output (available KiB); 0
// when the line or field is missing or not a number.
std::uint64_t df_available_kib(std::string_view df_output);

// Available KiB on the file system that holds `folder`, as `df -k` run
// through `run` reports it.
std::uint64_t free_disk_kib(const std::string& folder, const ToolRunner& run = run_trimmed);

// Installed memory in bytes from the online blocks under `memory_dir`
// (/sys/devices/system/memory); 0 when that cannot be read.
std::uint64_t online_memory_bytes(const std::filesystem::path& memory_dir);

// MemTotal of /proc/meminfo text, in bytes; 0 when absent.
std::uint64_t meminfo_total_bytes(std::string_view meminfo);

// Installed memory in bytes: the online blocks under `memory_dir`, or where
// those cannot be read (a container, say) MemTotal of the `meminfo` file.
std::uint64_t installed_memory_bytes(const std::filesystem::path& memory_dir,
                                     const std::filesystem::path& meminfo);

// The first "model name" value of /proc/cpuinfo text; "" when absent.
std::string cpu_model_name(std::string_view cpuinfo);

// PRETTY_NAME of os-release text, without its quotes; "" when absent.
std::string os_pretty_name(std::string_view os_release);

// The same two, read from the files at `cpuinfo` and `os_release`.
std::string cpu_model_name_in(const std::filesystem::path& cpuinfo);
std::string os_pretty_name_in(const std::filesystem::path& os_release);

}  // namespace harlowmere::platform
