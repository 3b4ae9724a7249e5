#pragma once

// Facts about the machine (memory, disk, processor, operating system), read
// from the files and tools Linux offers. Every function reads only, never
// fails and gives its fallback (0 or "") for what cannot be read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace harlowmere::platform {

// An unsigned 64-bit decimal number with an optional leading "+"; anything
// else, empty text or an overflow gives 0.
std::uint64_t parse_count(std::string_view text);

// KiB available to us on the file system that holds `folder`; 0 when it
// cannot be asked. Asked of the kernel, not of a tool: the status answer
// reads it on every call, and a child process per call would make a burst
// of calls a burst of processes.
std::uint64_t free_disk_kib(const std::string& folder);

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
