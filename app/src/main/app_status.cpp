/*
 * Gathers the status JSON the setup panel shows: version and site, the state of the local
 * services, the install and run state of each of the four engines, machine facts, and whether a
 * login item exists. Machine facts come from the sources named in StatusSources (memory directory,
 * meminfo, cpuinfo, os-release) and from running df. Small parsers here return 0 or an empty
 * string on unreadable or unexpected input, so a missing source lowers a figure instead of failing
 * the status.
 */
#include "main/app_status.h"

#include <fstream>
#include <sstream>

#include "app/data_dir.h"
#include "base/text.h"
#include "base/utf8.h"
#include "lib/engine_rows.h"
#include "lib/speech_engine.h"
#include "login/login_item.h"
#include "main/app_config.h"
#include "policy/request_guard.h"
#include "system/child_process.h"
#include "voz/voz_service.h"

namespace harlowmere::app {

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, which
// callers treat as absent.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Strips spaces, tabs, CR and LF from both ends, and all-whitespace input gives an empty view; the
// result points into the input, so the input must outlive it.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The value after "key" and ":" or "=" on the first line that starts with
// `key`; unset when no line does.
std::optional<std::string_view> line_value(std::string_view text, std::string_view key,
                                           char separator) {
  // pos may equal text.size() so that a final empty line is still checked; pos = end + 1 then
  // passes the size and ends the loop. For "MemTotal:  16 kB" with key "MemTotal" and ':', the
  // rest trims to ": 16 kB" and the value is "16 kB"; a matching line without the separator is
  // skipped and scanning continues.
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with(key)) {
      std::string_view rest = trim(line.substr(key.size()));
      if (!rest.empty() && rest.front() == separator) return trim(rest.substr(1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// Fixed at compile time from the target's architecture macros, not probed at run time.
constexpr std::string_view kBuildArch =
#if defined(__aarch64__)
    "aarch64";
#elif defined(__x86_64__)
    "x86_64";
#else
    "unknown";
#endif

}  // namespace

// Returns the program's output decoded lossily as UTF-8 and trimmed, or an empty string when
// run_child reports failure.
std::string run_trimmed(const std::string& program, const std::vector<std::string>& arguments) {
  auto finished = platform::run_child({.program = program, .arguments = arguments});
  if (!finished) return {};
  return std::string(base::trim_white_space(base::utf8_lossy(finished.value().output)));
}

// Accepts only an optional leading '+' followed by decimal digits, e.g. "+42" gives 42; an empty
// string, any other character, or a value above UINT64_MAX gives 0. The test before multiplying
// catches overflow: value * 10 + digit fits only while value is at most (UINT64_MAX - digit) / 10.
std::uint64_t parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Expects df -k output: a header line, then a data line whose fourth whitespace-separated field is
// the available space in KiB, e.g. "/dev/sda1 100 60 40 60% /" gives 40. A missing second line or
// fewer than four fields gives 0.
std::uint64_t df_available_kib(std::string_view df_output) {
  const auto first_end = df_output.find('\n');
  if (first_end == std::string_view::npos) return 0;
  std::string_view second = df_output.substr(first_end + 1);
  second = second.substr(0, second.find('\n'));
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < second.size()) {
    while (pos < second.size() && std::isspace(static_cast<unsigned char>(second[pos]))) ++pos;
    std::size_t start = pos;
    while (pos < second.size() && !std::isspace(static_cast<unsigned char>(second[pos]))) ++pos;
    if (pos > start) fields.push_back(second.substr(start, pos - start));
  }
  return fields.size() < 4 ? 0 : parse_count(fields[3]);
}

// block_size_bytes holds the block size in hexadecimal, e.g. "8000000" is 134217728 bytes (128
// MiB), and the total is that times the number of memoryN entries whose online file reads 1. An
// unparsable size or text after the hex digits gives 0, and an unreadable directory sets ec and
// counts no blocks.
std::uint64_t online_memory_bytes(const std::filesystem::path& memory_dir) {
  std::string size_text(trim(read_file(memory_dir / "block_size_bytes")));
  if (size_text.empty()) return 0;
  std::uint64_t block_size = 0;
  try {
    std::size_t used = 0;
    block_size = std::stoull(size_text, &used, 16);
    if (used != size_text.size()) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  std::uint64_t blocks = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(memory_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Blocks are memory0, memory1, ...; other entries are controls.
    if (!name.starts_with("memory") || name.size() == 6 ||
        name.find_first_not_of("0123456789", 6) != std::string::npos) {
      continue;
    }
    if (trim(read_file(entry.path() / "online")) == "1") ++blocks;
  }
  return blocks * block_size;
}

// MemTotal is given in kB, e.g. "16318504 kB" gives 16318504 * 1024 bytes; only the text before
// the first space is parsed.
std::uint64_t meminfo_total_bytes(std::string_view meminfo) {
  auto value = line_value(meminfo, "MemTotal", ':');
  if (!value) return 0;
  std::string_view number = value->substr(0, value->find(' '));
  return parse_count(number) * 1024;
}

std::string cpu_model_name(std::string_view cpuinfo) {
  return std::string(line_value(cpuinfo, "model name", ':').value_or(""));
}

// One pair of matching single or double quotes is removed, e.g. PRETTY_NAME="My OS 1" gives My OS
// 1; unmatched quotes stay.
std::string os_pretty_name(std::string_view os_release) {
  std::string_view value = line_value(os_release, "PRETTY_NAME", '=').value_or("");
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

std::optional<std::filesystem::path> login_item_path(const base::Environment& env) {
  return platform::launch_agent_path(env, kBundleIdentifier);
}

// Memory prefers the count of online blocks and falls back to MemTotal only when that gives 0.
// Both figures are cut to whole GiB by shifting (bytes >> 30, df's KiB >> 20), so 15.9 GiB of RAM
// reports 15 and fails the 16 GiB vibevoice check.
nlohmann::json machine_info(const StatusSources& sources) {
  std::uint64_t memory = online_memory_bytes(sources.memory_dir);
  if (memory == 0) memory = meminfo_total_bytes(read_file(sources.meminfo));
  const std::uint64_t memory_gb = memory >> 30;

  // Free space is measured on the filesystem that holds HOME, or / when HOME is unset.
  const std::string home = sources.env->get("HOME").value_or("/");
  const std::uint64_t free_gb = df_available_kib(sources.run("df", {"-k", home})) >> 20;

  return {
      {"os", os_pretty_name(read_file(sources.os_release))},
      {"arch", kBuildArch},
      {"chip", cpu_model_name(read_file(sources.cpuinfo))},
      // The panel reads this as "the local engines may be offered here".
      {"appleSilicon", true},
      {"memoryGb", memory_gb},
      {"freeDiskGb", free_gb},
      {"engineOk", memory_gb >= 8 && free_gb >= 8},
      {"vibevoiceOk", memory_gb >= 16 && free_gb >= 8},
      {"vibevoiceMinMemoryGb", 16},
      {"phononOk", memory_gb >= 8 && free_gb >= 2},
      {"phononMinMemoryGb", 8},
  };
}

namespace {

// listening reports only whether the engine's port is in use, whatever holds it; the run state
// comes from the process itself.
nlohmann::json engine_status(const EngineSlot& slot, bool installed, const StatusSources& sources) {
  const std::uint16_t port = slot.process->port();
  return {
      {"installed", installed},
      {"run", engine::engine_run_name(engine::engine_state(*slot.process))},
      {"listening", sources.port_in_use(port)},
      {"port", port},
      {"dev", engine::is_development_copy(slot.dirs)},
      {"folder", slot.dirs.folder.string()},
  };
}

}  // namespace

nlohmann::json app_status(const Backend& backend, const StatusSources& sources) {
  nlohmann::json status;
  status["version"] = kVersion;
  status["site"] = backend.site;

  // The copied handle keeps the services alive while their config is read; with no services the
  // defaults stay: off, with null port and base.
  auto handle = backend.services.services.get();
  nlohmann::json services = {
      {"on", false}, {"port", nullptr}, {"lan", false}, {"error", nullptr}, {"base", nullptr}};
  if (handle) {
    const auto& config = *handle->state().config;
    services["on"] = true;
    services["port"] = config.port;
    services["lan"] = !core::is_local_host(config.host);
    services["base"] = "http://127.0.0.1:" + std::to_string(config.port);
  }
  // The error is reported whenever the error slot is non-empty, even while services are on.
  if (auto error = backend.services.services_error.get(); !error.empty()) {
    services["error"] = error;
  }
  status["services"] = services;
  status["glossary"] = (core::data_dir(*sources.env) / "glossary.json").string();

  status["engine"] = engine_status(
      backend.engine, engine::installed_check(engine::EngineKind::speech, backend.engine.dirs),
      sources);
  status["install"] = to_json(backend.engine.install->get());
  status["voz"] = engine_status(
      backend.voz, engine::installed_check(engine::EngineKind::voz, backend.voz.dirs), sources);
  // The voz entry alone also lists its engines, added into the object engine_status built.
  status["voz"]["engines"] = engine::voz_engines(backend.voz.dirs);
  status["vozInstall"] = to_json(backend.voz.install->get());
  status["vibevoice"] = engine_status(
      backend.vibevoice,
      engine::installed_check(engine::EngineKind::vibevoice, backend.vibevoice.dirs), sources);
  status["vibevoiceInstall"] = to_json(backend.vibevoice.install->get());
  status["phonon"] = engine_status(
      backend.phonon, engine::installed_check(engine::EngineKind::phonon, backend.phonon.dirs),
      sources);
  status["phononInstall"] = to_json(backend.phonon.install->get());

  status["mac"] = machine_info(sources);
  std::error_code ec;
  const auto login_item = login_item_path(*sources.env);
  // The login item counts as present only when a path can be derived and a file exists there; an
  // error from exists sets ec and reads as absent.
  status["loginItem"] = login_item && std::filesystem::exists(*login_item, ec);
  return status;
}

}  // namespace harlowmere::app
