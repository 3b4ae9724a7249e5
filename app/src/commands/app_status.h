#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "startup/backend.h"

namespace harlowmere::app {

// Runs `program` (looked up through PATH, no shell) with `arguments`,
// standard input and standard error on /dev/null, and gives its standard
// output as UTF-8 (invalid sequences become U+FFFD) without white space at
// either end. The exit status is ignored; a program that cannot start gives "".
std::string run_trimmed(const std::string& program, const std::vector<std::string>& arguments);

// An unsigned 64-bit decimal number with an optional leading "+"; anything
// else, empty text or an overflow gives 0.
std::uint64_t parse_count(std::string_view text);

// The fourth field of the second line of `df -k` output (available KiB); 0
// when the line or field is missing or not a number.
std::uint64_t df_available_kib(std::string_view df_output);

// Installed memory in bytes from the online blocks under `memory_dir`
// (/sys/devices/system/memory); 0 when that cannot be read.
std::uint64_t online_memory_bytes(const std::filesystem::path& memory_dir);

// MemTotal of /proc/meminfo text, in bytes; 0 when absent.
std::uint64_t meminfo_total_bytes(std::string_view meminfo);

// The first "model name" value of /proc/cpuinfo text; "" when absent.
std::string cpu_model_name(std::string_view cpuinfo);

// PRETTY_NAME of os-release text, without its quotes; "" when absent.
std::string os_pretty_name(std::string_view os_release);

// "Library/LaunchAgents/com.ostrovel.harlowmere.plist" under HOME; none
// when HOME is unset, empty, relative or not valid text (the login item
// then counts as off).
std::optional<std::filesystem::path> login_item_path(const base::Environment& env);

// Where app_status reads the machine and the outside world; tests replace
// any of them.
struct StatusSources {
  const base::Environment* env = &base::Environment::process();
  std::function<std::string(const std::string&, const std::vector<std::string>&)> run = run_trimmed;
  std::function<bool(std::uint16_t)> port_in_use = engine::port_in_use;
  std::filesystem::path memory_dir = "/sys/devices/system/memory";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path os_release = "/etc/os-release";
};

// The machine facts and the engine verdicts (the "mac" object).
nlohmann::json machine_info(const StatusSources& sources);

// The status command's answer: version, site, services, glossary, the four
// engines with their install records, the machine and the login item; keys
// sorted. Reads only; never fails (what cannot be read gives its fallback).
nlohmann::json app_status(const Backend& backend, const StatusSources& sources = {});

}  // namespace harlowmere::app
