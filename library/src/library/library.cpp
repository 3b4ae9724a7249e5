#include "library/library.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>

#include "base/processors.h"

namespace harlowmere::library {
namespace {

std::int64_t system_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Saturates instead of overflowing for times far from now.
std::int64_t time_ns(std::int64_t seconds, std::int64_t nanoseconds) {
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (seconds > kLimit) return INT64_MAX;
  if (seconds < -kLimit) return INT64_MIN;
  return seconds * 1'000'000'000 + nanoseconds;
}

bool is_settled(const FileIdentity& identity, std::int64_t now_ns) {
  const std::int64_t newest = std::max(time_ns(identity.mtime_s, identity.mtime_ns),
                                       time_ns(identity.ctime_s, identity.ctime_ns));
  return newest < now_ns - LibraryCache::kRecentWindowNs;
}

// How many threads read files at once: the processors this process may run
// on, at most kMaxReaders, and one per kFilesPerReader files to read.
constexpr std::size_t kMaxReaders = 8;
constexpr std::size_t kFilesPerReader = 32;
// A reader keeps the room of the files it read for the next one up to this.
constexpr std::size_t kKeptBufferBytes = 4 * 1024 * 1024;

std::size_t reader_count(std::size_t files) {
  const std::size_t processors = base::usable_processors();
  return std::clamp(files / kFilesPerReader, std::size_t{1}, std::min(processors, kMaxReaders));
}

}  // namespace

void LibraryCache::read_files(std::vector<FileRead>& reads) {
  // Each file is parsed and indexed on its own, so a library read for the
  // first time (thousands of files) is spread over the processors.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Grows to the largest file this reader read; gone with the refresh.
    std::string buffer;
    for (std::size_t i = next++; i < reads.size(); i = next++) {
      FileRead& read = reads[i];
      std::optional<Meeting> meeting = load_meeting(*read.file, buffer, read.opened);
      // A large file's text is let go before its index is built, which
      // takes as much again.
      if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
      if (meeting) read.meeting = std::make_shared<const IndexedMeeting>(std::move(*meeting));
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t readers = reader_count(reads.size());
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

Library::Library(std::vector<Meeting> meetings) {
  items_.reserve(meetings.size());
  for (Meeting& m : meetings) items_.push_back(std::make_shared<IndexedMeeting>(std::move(m)));
}

const Meeting* Library::find(std::string_view id) const {
  for (const auto& item : items_) {
    if (item->meeting.id == id) return &item->meeting;
  }
  return nullptr;
}

LibraryCache::LibraryCache(std::filesystem::path folder)
    : LibraryCache(std::move(folder), system_now_ns) {}

LibraryCache::LibraryCache(std::filesystem::path folder, Clock now)
    : folder_(std::move(folder)), now_(std::move(now)) {}

const Library& LibraryCache::refresh() {
  // Taken before any file is looked at: a write after this moment leaves a
  // time no older than the window and so is never trusted by this refresh.
  const std::int64_t now_ns = now_();
  ++generation_;
  // In walk order: a kept meeting, or the read that will give one.
  struct Slot {
    std::shared_ptr<const IndexedMeeting> kept;
    std::size_t read = SIZE_MAX;
  };
  std::vector<Slot> slots;
  std::vector<FileRead> reads;
  std::vector<Entry*> read_entries;
  const std::vector<MeetingFile> files = list_meeting_files(folder_);
  for (const MeetingFile& file : files) {
    if (!file.identity) continue;  // gone since the walk, or cannot be asked: try again next time
    auto [it, is_new] = entries_.try_emplace(file.path.native());
    Entry& entry = it->second;
    entry.generation = generation_;
    if (!is_new && entry.settled && entry.identity == *file.identity) {
      if (entry.meeting) slots.push_back({entry.meeting});
      continue;
    }
    slots.push_back({nullptr, reads.size()});
    reads.emplace_back().file = &file;
    read_entries.push_back(&entry);
  }
  files_read_ = reads.size();
  bool changed = !reads.empty();
  read_files(reads);

  std::vector<std::shared_ptr<const IndexedMeeting>> items;
  items.reserve(slots.size());
  for (Slot& slot : slots) {
    if (slot.read == SIZE_MAX) {
      items.push_back(std::move(slot.kept));
      continue;
    }
    FileRead& read = reads[slot.read];
    Entry& entry = *read_entries[slot.read];
    // What was read belongs to the identity of the open file. A file that
    // could not be opened is tried again on the next refresh: the cause (no
    // file descriptor left, say) may pass without the file changing.
    entry.identity = read.opened.value_or(*read.file->identity);
    entry.settled = read.opened && is_settled(entry.identity, now_ns);
    entry.meeting = std::move(read.meeting);
    if (entry.meeting) items.push_back(entry.meeting);
  }
  if (std::erase_if(entries_,
                    [&](const auto& item) { return item.second.generation != generation_; }) > 0) {
    changed = true;
  }
  // Sorting touches every meeting; with nothing read or gone the order stands.
  if (!changed) return library_;
  // The walk gives path order, so ties keep it, as load_library does.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a->meeting.start_ms != b->meeting.start_ms)
      return a->meeting.start_ms > b->meeting.start_ms;
    return a->meeting.id < b->meeting.id;
  });
  library_ = Library(std::move(items));
  return library_;
}

}  // namespace harlowmere::library
