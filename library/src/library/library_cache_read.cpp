#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/processors.h"
#include "library/library.h"

namespace harlowmere::library {
namespace {

// How many threads read files at once: the processors this process may run
// on, at most kMaxReaders, and one per kFilesPerReader files to read. A
// burst of a few dozen changed files (a sync, a bulk save) is parsed on
// several threads too: a thread costs far less than parsing eight files.
constexpr std::size_t kMaxReaders = 8;
constexpr std::size_t kFilesPerReader = 8;
// A reader keeps the room of the files it read for the next one up to this.
constexpr std::size_t kKeptBufferBytes = 4 * 1024 * 1024;

std::size_t reader_count(std::size_t files) {
  const std::size_t processors = base::usable_processors();
  return std::clamp(files / kFilesPerReader, std::size_t{1}, std::min(processors, kMaxReaders));
}

}  // namespace

LibraryCache::Digest LibraryCache::digest_of(std::string_view bytes) {
  // Two lanes with their own multipliers over eight bytes at a time, each
  // mixed to the last bit at the end: a reread of a burst of files costs
  // their reading, not their parsing.
  constexpr std::uint64_t kLow = 0x9E3779B97F4A7C15ULL;
  constexpr std::uint64_t kHigh = 0xC2B2AE3D27D4EB4FULL;
  std::uint64_t low = bytes.size() ^ 0x243F6A8885A308D3ULL;
  std::uint64_t high = bytes.size() * kHigh;
  const auto mix = [](std::uint64_t h, std::uint64_t chunk, std::uint64_t multiplier, int shift) {
    h = (h ^ chunk) * multiplier;
    return h ^ (h >> shift);
  };
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, bytes.data() + i, 8);
    low = mix(low, chunk, kLow, 29);
    high = mix(high, std::rotl(chunk, 31), kHigh, 31);
  }
  std::uint64_t tail = 0;
  if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  low = mix(mix(low, tail, kLow, 29), 0, 0xFF51AFD7ED558CCDULL, 33);
  high = mix(mix(high, tail, kHigh, 31), 0, 0xC4CEB9FE1A85EC53ULL, 33);
  return {low, high};
}

bool LibraryCache::same_as_kept(const FileRead& read) {
  if (read.is_new) return false;
  const Entry& entry = read.entry->second;
  if (entry.digest != read.digest) return false;
  // A meeting whose start may be its file's time starts anew with a new time.
  return !entry.meeting || entry.mtime_ms == read.mtime_ms ||
         entry.meeting->meeting.start_ms != entry.mtime_ms;
}

void LibraryCache::read_files(std::vector<FileRead>& reads, TermIndex& terms, FolderWatch* watch) {
  // Each file is parsed and indexed on its own, so a library read for the
  // first time (thousands of files) is spread over the processors. Its
  // terms go into the library's index at once, so that no more than a few
  // meetings' own postings are held at a time.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Grows to the largest file this reader read; gone with the refresh.
    std::string buffer;
    for (std::size_t i = next++; i < reads.size(); i = next++) {
      FileRead& read = reads[i];
      // Before the file is opened: a name given to it after the open is
      // told by the watch, one given before shows in the open file's
      // identity.
      if (read.wants_watch) read.watch = watch->add_file(read.file->path());
      const std::optional<std::string_view> bytes =
          read_meeting_bytes(*read.file, buffer, read.opened, read.mtime_ms);
      std::optional<Meeting> meeting;
      if (bytes) {
        read.digest = digest_of(*bytes);
        read.unchanged = same_as_kept(read);
        if (!read.unchanged) {
          meeting = parse_meeting(*bytes, read.file->id(), read.file->file_name(), read.mtime_ms);
        }
      }
      // A large file's text is let go before its index is built, which
      // takes as much again.
      if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
      if (!meeting) continue;
      read.meeting = std::make_unique<IndexedMeeting>(std::move(*meeting));
      read.slot = terms.add(read.meeting->index);
    }
  };
  std::vector<std::thread> helpers;
  // A file read again only because it changed lately, its identity as
  // before, most likely holds the bytes it held: reading and hashing it is
  // quick, and more threads would only wait their turn on a busy machine.
  const auto moved =
      std::count_if(reads.begin(), reads.end(), [](const FileRead& read) { return read.moved; });
  const std::size_t readers = reader_count(static_cast<std::size_t>(moved));
  for (std::size_t i = 1; i < readers; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the readers already made, and this one, do it all
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
}

}  // namespace harlowmere::library
