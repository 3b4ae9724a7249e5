#include "library/meeting.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "base/bmp_set.h"
#include "base/processors.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace harlowmere::library {
namespace {

FileIdentity identity_of(const struct stat& st) {
  return {
      static_cast<std::uint64_t>(st.st_dev),         static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::int64_t>(st.st_size),         static_cast<std::int64_t>(st.st_mtim.tv_sec),
      static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
      static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

bool is_candidate_name(std::string_view name);

struct DirEntry {
  std::string raw_name;
  bool is_folder = false;
  bool is_link = false;
  bool must_check = false;               // for candidate files: see MeetingFile
  std::optional<FileIdentity> identity;  // for candidate files
};

// Asks for the kind and identity of each entry in `to_ask`, relative to the
// open folder: a caller checking every file on every call should not pay
// for resolving the folder's path each time.
void ask_entries(int folder_fd, std::vector<DirEntry>& entries,
                 const std::vector<std::size_t>& to_ask) {
  const auto ask = [&](std::size_t i) {
    DirEntry& out = entries[i];
    struct stat st {};
    if (::fstatat(folder_fd, out.raw_name.c_str(), &st, 0) == 0) {
      out.is_folder = S_ISDIR(st.st_mode);
      if (!out.is_folder) {
        out.identity = identity_of(st);
        out.must_check = out.is_link || st.st_nlink > 1;
      }
    } else {
      out.must_check = true;
    }
  };
  // A library's first read lists every file before any is parsed: a large
  // folder's tens of thousands of lookups are shared out too, or every
  // reader waits for them on one processor of a busy machine.
  constexpr std::size_t kPerThread = 4096;
  constexpr std::size_t kBlock = 256;
  const std::size_t threads =
      std::min({to_ask.size() / kPerThread, static_cast<std::size_t>(base::usable_processors()),
                std::size_t{8}});
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t begin = next.fetch_add(kBlock); begin < to_ask.size();
         begin = next.fetch_add(kBlock)) {
      for (std::size_t k = begin; k < std::min(begin + kBlock, to_ask.size()); ++k) ask(to_ask[k]);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: this one asks for the rest
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
}

// Entries of one folder except those whose names begin with ".".
std::vector<DirEntry> read_folder(const std::filesystem::path& folder) {
  std::vector<DirEntry> entries;
  std::vector<std::size_t> to_ask;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or an entry that cannot be read
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    DirEntry out;
    if (entry->d_type == DT_DIR) {
      out.is_folder = true;
    } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN || is_candidate_name(name)) {
      out.is_link = entry->d_type != DT_REG;  // unknown counts as a link: it may be one
      to_ask.push_back(entries.size());
    }
    out.raw_name = std::move(name);
    entries.push_back(std::move(out));
  }
  ask_entries(::dirfd(dir), entries, to_ask);
  ::closedir(dir);
  return entries;
}

bool is_candidate_name(std::string_view name) {
  if (name.size() <= 5) return false;
  std::string tail(name.substr(name.size() - 5));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".json";
}

std::int64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  const std::int64_t seconds = st.st_mtim.tv_sec;
  if (seconds > std::numeric_limits<std::int64_t>::max() / 1000 - 1) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return seconds * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

std::string collapse_white_space(std::string_view text) {
  std::string out;
  collapse_white_space_into(text, out);
  return out;
}

void collapse_white_space_into(std::string_view text, std::string& out) {
  // Byte kinds: 1 ASCII white space, 2 the first byte of a character that
  // may be white space (every non-ASCII one, U+0085 to U+3000, starts with
  // C2, E1, E2 or E3, and no other character's bytes include those), 0 any
  // other byte, which belongs to a word.
  static constexpr std::array<std::uint8_t, 256> kKind = [] {
    std::array<std::uint8_t, 256> kind{};
    for (int b = 0x09; b <= 0x0D; ++b) kind[b] = 1;
    kind[' '] = 1;
    kind[0xC2] = kind[0xE1] = kind[0xE2] = kind[0xE3] = 2;
    return kind;
  }();
  static const base::BmpSet white_space([](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  out.resize(text.size());
  char* o = out.data();
  // Every character is written, white space as a space, but the write
  // position only moves past a space that follows a word: runs of white
  // space become one space and leading ones none, without a branch per byte.
  bool after_white = true;
  const std::uint8_t* p = s;
  const std::uint8_t* const end = s + length;
  const auto put = [&](std::uint8_t byte, bool white) {
    *o = white ? ' ' : static_cast<char>(byte);
    o += !(white && after_white);
    after_white = white;
  };
  const auto ascii_chunk = [&] {
    if (end - p < 8) return false;
    std::uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    return (chunk & 0x8080808080808080ULL) == 0;
  };
  while (p < end) {
    if (ascii_chunk()) {
      // Eight ASCII bytes: none can start a character that needs decoding.
      // Most are words with single spaces between them, kept as they are.
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      const std::uint64_t no_control =
          (chunk + 0x6060606060606060ULL) & kHigh;  // every byte >= 0x20
      const std::uint64_t x = chunk ^ 0x2020202020202020ULL;
      const std::uint64_t spaces = ~(((x & kLow7) + kLow7) | x | kLow7);  // high bit of each space
      if (no_control == kHigh && (spaces & (spaces << 8)) == 0 &&
          !(after_white && (spaces & 0x80) != 0)) {
        std::memcpy(o, p, 8);
        o += 8;
        after_white = (spaces >> 63) != 0;
        p += 8;
        continue;
      }
      for (int k = 0; k < 8; ++k) put(p[k], kKind[p[k]] == 1);
      p += 8;
      continue;
    }
    std::uint8_t kind = kKind[*p];
    const std::uint8_t* next = p + 1;  // other bytes of a character follow as word bytes
    if (kind == 2) [[unlikely]] {
      auto after = static_cast<std::int32_t>(p - s);
      UChar32 c;
      U8_NEXT(s, after, length, c);
      if (c >= 0 && white_space.contains(c)) {
        kind = 1;
        next = s + after;
      } else {
        kind = 0;
      }
    }
    put(*p, kind == 1);
    p = next;
  }
  if (after_white && o != out.data()) --o;  // a trailing space
  out.resize(static_cast<std::size_t>(o - out.data()));
}

namespace {

MeetingFile make_meeting_file(std::shared_ptr<const std::filesystem::path> folder,
                              const std::string& subfolder, const std::string& name) {
  MeetingFile file;
  file.folder = std::move(folder);
  file.subfolder = subfolder;
  file.name = name;
  return file;
}

std::vector<MeetingFile> list_folder_files(std::shared_ptr<const std::filesystem::path> folder,
                                           const std::string& subfolder) {
  std::vector<MeetingFile> files;
  for (auto& entry :
       read_folder(subfolder.empty() ? *folder : std::filesystem::path(*folder / subfolder))) {
    if (entry.is_folder || !is_candidate_name(entry.raw_name)) continue;
    MeetingFile file = make_meeting_file(folder, subfolder, entry.raw_name);
    file.identity = entry.identity;
    file.must_check = entry.must_check;
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

namespace {

// A relative path's first component and the rest (empty for a file of the
// library folder itself).
struct PathParts {
  std::string_view first;
  std::string_view rest;
};

// Component by component: "a/b.json" sorts before "a.json".
bool parts_less(const PathParts& a, const PathParts& b) {
  if (a.first != b.first) return a.first < b.first;
  return a.rest < b.rest;
}

PathParts parts_of(const MeetingFile& file) {
  if (file.subfolder.empty()) return {file.name, {}};
  return {file.subfolder, file.name};
}

PathParts parts_of(std::string_view relative) {
  const std::size_t slash = relative.find('/');
  if (slash == std::string_view::npos) return {relative, {}};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

}  // namespace

bool path_order_less(const MeetingFile& a, const MeetingFile& b) {
  return parts_less(parts_of(a), parts_of(b));
}

bool relative_path_less(std::string_view a, std::string_view b) {
  return parts_less(parts_of(a), parts_of(b));
}

std::vector<Subfolder> list_subfolders(const std::filesystem::path& folder) {
  std::vector<Subfolder> subfolders;
  for (auto& entry : read_folder(folder)) {
    if (entry.is_folder) subfolders.push_back({std::move(entry.raw_name), entry.is_link});
  }
  return subfolders;
}

std::filesystem::path MeetingFile::path() const {
  return subfolder.empty() ? *folder / name : *folder / subfolder / name;
}

std::string MeetingFile::id() const {
  return subfolder.empty() ? file_name() : base::utf8_lossy(subfolder) + "/" + file_name();
}

std::string MeetingFile::file_name() const { return base::utf8_lossy(name); }

std::vector<MeetingFile> list_folder_files(const std::filesystem::path& folder,
                                           const std::string& subfolder) {
  return list_folder_files(std::make_shared<const std::filesystem::path>(folder), subfolder);
}

std::vector<MeetingFile> list_meeting_files(const std::filesystem::path& folder) {
  const auto shared_folder = std::make_shared<const std::filesystem::path>(folder);
  std::vector<MeetingFile> files;
  std::vector<std::string> subfolders;
  for (auto& entry : read_folder(folder)) {
    if (entry.is_folder) {
      subfolders.push_back(std::move(entry.raw_name));
    } else if (is_candidate_name(entry.raw_name)) {
      MeetingFile file = make_meeting_file(shared_folder, "", entry.raw_name);
      file.identity = entry.identity;
      file.must_check = entry.must_check;
      files.push_back(std::move(file));
    }
  }
  for (const auto& sub : subfolders) {
    for (auto& file : list_folder_files(shared_folder, sub)) files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), path_order_less);
  return files;
}

std::optional<MeetingFile> meeting_file(const std::filesystem::path& folder,
                                        const std::string& subfolder, const std::string& name) {
  if (name.empty() || name[0] == '.' || !is_candidate_name(name)) return std::nullopt;
  if (!subfolder.empty() && subfolder[0] == '.') return std::nullopt;
  MeetingFile file =
      make_meeting_file(std::make_shared<const std::filesystem::path>(folder), subfolder, name);
  const std::filesystem::path path = file.path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    file.must_check = true;  // there, but it cannot be asked now
    return file;
  }
  if (S_ISLNK(st.st_mode)) {
    file.must_check = true;
    if (::stat(path.c_str(), &st) != 0) return file;  // a broken link, for now
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  file.identity = identity_of(st);
  file.must_check = file.must_check || st.st_nlink > 1;
  return file;
}

std::optional<std::string_view> read_meeting_bytes(const MeetingFile& file, std::string& buffer,
                                                   std::optional<FileIdentity>& opened,
                                                   std::int64_t& mtime_ms) {
  opened.reset();
  // Non-blocking open: a FIFO named like a meeting must not stall the walk.
  base::UniqueFd fd(::open(file.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  opened = identity_of(st);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxMeetingFileBytes) {
    return std::nullopt;
  }
  if (buffer.size() <= static_cast<std::size_t>(st.st_size)) {
    buffer.resize(static_cast<std::size_t>(st.st_size) + 1);
  }
  std::size_t used = 0;
  while (true) {
    if (used == buffer.size()) {
      // The file grew after fstat; keep reading but never past the limit.
      if (buffer.size() > kMaxMeetingFileBytes) return std::nullopt;
      buffer.resize(std::min<std::size_t>(buffer.size() * 2, kMaxMeetingFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxMeetingFileBytes) return std::nullopt;
  mtime_ms = mtime_ms_of(st);
  return std::string_view(buffer.data(), used);
}

std::optional<Meeting> load_meeting(const MeetingFile& file, std::string& buffer,
                                    std::optional<FileIdentity>& opened) {
  std::int64_t mtime_ms = 0;
  const std::optional<std::string_view> bytes = read_meeting_bytes(file, buffer, opened, mtime_ms);
  if (!bytes) return std::nullopt;
  return parse_meeting(*bytes, file.id(), file.file_name(), mtime_ms);
}

std::optional<Meeting> load_meeting(const MeetingFile& file) {
  std::string buffer;
  std::optional<FileIdentity> opened;
  return load_meeting(file, buffer, opened);
}

void sort_library(std::vector<Meeting>& meetings) {
  std::stable_sort(meetings.begin(), meetings.end(), [](const Meeting& a, const Meeting& b) {
    if (a.start_ms != b.start_ms) return a.start_ms > b.start_ms;
    return a.id < b.id;
  });
}

std::vector<Meeting> load_library(const std::filesystem::path& folder) {
  std::vector<Meeting> meetings;
  std::string buffer;
  std::optional<FileIdentity> opened;
  for (const MeetingFile& file : list_meeting_files(folder)) {
    if (auto meeting = load_meeting(file, buffer, opened)) meetings.push_back(std::move(*meeting));
  }
  sort_library(meetings);
  return meetings;
}

const Meeting* find_meeting(const std::vector<Meeting>& meetings, std::string_view id) {
  for (const Meeting& meeting : meetings) {
    if (meeting.id == id) return &meeting;
  }
  return nullptr;
}

std::string format_date(std::int64_t ms) {
  constexpr std::int64_t kDayMs = 86'400'000;
  std::int64_t days = ms / kDayMs;
  if (ms % kDayMs < 0) --days;
  // Days since 1970-01-01 to a proleptic Gregorian date, counting from
  // 0000-03-01 so that the leap day falls at the end of each year.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day));
  return buffer;
}

}  // namespace harlowmere::library
