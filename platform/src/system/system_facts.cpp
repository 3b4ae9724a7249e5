/*
 * Reads machine facts from Linux files: each file is read whole through contents_or_empty, and its
 * text goes to parsers that take a string_view, so an unreadable file and an absent key both end
 * as 0 or "". installed_memory_bytes tries the memory block directory first and falls back to
 * MemTotal only when that gives 0.
 */
#include "system/system_facts.h"

#include <sys/statvfs.h>

#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/text.h"

namespace harlowmere::platform {
namespace {

// Every byte of `file`; "" when it cannot be read, which every fact treats
// as unknown.
std::string contents_or_empty(const std::filesystem::path& file) {
  auto contents = base::read_file(file);
  return contents ? std::move(contents).value() : std::string();
}

// The value after "key" and ":" or "=" on the first line that starts with
// `key`; unset when no line does.
std::optional<std::string_view> line_value(std::string_view text, std::string_view key,
                                           char separator) {
  std::size_t pos = 0;
  // The loop also runs when pos equals the size, so text ending in a newline checks one last empty
  // line before pos passes the end. Trimming after the key lets "model name\t: X" match, while
  // "MemTotalX: 5" is skipped because its rest starts with X, not the separator.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with(key)) {
      std::string_view rest = base::trim_white_space(line.substr(key.size()));
      if (!rest.empty() && rest.front() == separator) {
        return base::trim_white_space(rest.substr(1));
      }
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before value * 10 + digit could pass UINT64_MAX: "18446744073709551616" gives 0
    // rather than a wrapped number.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t free_disk_kib(const std::string& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return 0;
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4000 KiB.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize / 1024;
}

std::uint64_t online_memory_bytes(const std::filesystem::path& memory_dir) {
  std::string size_text(base::trim_white_space(contents_or_empty(memory_dir / "block_size_bytes")));
  if (size_text.empty()) return 0;
  std::uint64_t block_size = 0;
  try {
    std::size_t used = 0;
    // The file holds hexadecimal digits: "8000000" is 134217728 bytes, 128 MiB. Any text left
    // after the digits gives 0.
    block_size = std::stoull(size_text, &used, 16);
    if (used != size_text.size()) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  std::uint64_t blocks = 0;
  std::error_code ec;
  // With ec, a directory that cannot be opened yields no entries, so the count stays 0 and so does
  // the result.
  for (const auto& entry : std::filesystem::directory_iterator(memory_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Blocks are memory0, memory1, ...; other entries are controls.
    if (!name.starts_with("memory") || name.size() == 6 ||
        name.find_first_not_of("0123456789", 6) != std::string::npos) {
      continue;
    }
    if (base::trim_white_space(contents_or_empty(entry.path() / "online")) == "1") ++blocks;
  }
  return blocks * block_size;
}

std::uint64_t meminfo_total_bytes(std::string_view meminfo) {
  auto value = line_value(meminfo, "MemTotal", ':');
  if (!value) return 0;
  // "MemTotal:  16314192 kB" yields "16314192", counted in KiB and multiplied by 1024; text
  // without a space is taken whole.
  std::string_view number = value->substr(0, value->find(' '));
  return parse_count(number) * 1024;
}

std::uint64_t installed_memory_bytes(const std::filesystem::path& memory_dir,
                                     const std::filesystem::path& meminfo) {
  const std::uint64_t online = online_memory_bytes(memory_dir);
  return online != 0 ? online : meminfo_total_bytes(contents_or_empty(meminfo));
}

std::string cpu_model_name(std::string_view cpuinfo) {
  return std::string(line_value(cpuinfo, "model name", ':').value_or(""));
}

std::string os_pretty_name(std::string_view os_release) {
  std::string_view value = line_value(os_release, "PRETTY_NAME", '=').value_or("");
  // Quotes come off only when the first and last characters are the same quote: "\"Example
  // Linux\"" gives Example Linux, while a lone quote or a mismatched pair stays.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

std::string cpu_model_name_in(const std::filesystem::path& cpuinfo) {
  return cpu_model_name(contents_or_empty(cpuinfo));
}

std::string os_pretty_name_in(const std::filesystem::path& os_release) {
  return os_pretty_name(contents_or_empty(os_release));
}

}  // namespace harlowmere::platform
