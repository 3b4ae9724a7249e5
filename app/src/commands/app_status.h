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
#include "process/engine_rows.h"
#include "startup/backend.h"
#include "system/system_facts.h"

namespace harlowmere::app {

// The login item's autostart entry, "autostart/com.ostrovel.harlowmere.desktop"
// in the user's configuration folder; none when HOME is unset, empty,
// relative or not valid text (the login item then counts as off).
std::optional<std::filesystem::path> login_item_path(const base::Environment& env);

// Where app_status reads the machine and the outside world; tests replace
// any of them.
struct StatusSources {
  const base::Environment* env = &base::Environment::process();
  // KiB free on the file system of a folder.
  std::function<std::uint64_t(const std::string&)> free_disk_kib = platform::free_disk_kib;
  std::function<bool(std::uint16_t)> port_in_use = engine::port_in_use;
  std::filesystem::path memory_dir = "/sys/devices/system/memory";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path os_release = "/etc/os-release";
  // What the engines are checked against.
  engine::Machine machine = engine::this_machine();
};

// The machine facts and the engine verdicts (the "mac" object).
nlohmann::json machine_info(const StatusSources& sources);

// The status command's answer: version, site, services, glossary, the four
// engines (each saying whether it runs on this machine, and why not, and as
// `last` the last line of the application's own copy when it ended by itself,
// empty when it said nothing; `removing` while its removed folder is being
// deleted, and `removeError` when the last removal could not delete all) with
// their install records, the machine and the login item; keys sorted.
// Reads only; never fails (what cannot be read gives its fallback).
nlohmann::json app_status(const Backend& backend, const StatusSources& sources = {});

}  // namespace harlowmere::app
