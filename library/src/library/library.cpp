#include "library/library.h"

#include <time.h>

#include <algorithm>
#include <cstdint>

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

}  // namespace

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
  files_read_ = 0;
  ++generation_;
  std::vector<std::shared_ptr<const IndexedMeeting>> items;
  // Not kept between refreshes: it grows to the largest file read.
  std::string buffer;
  bool changed = false;
  for (const MeetingFile& file : list_meeting_files(folder_)) {
    if (!file.identity) continue;  // gone since the walk, or cannot be asked: try again next time
    auto [it, is_new] = entries_.try_emplace(file.path.native());
    Entry& entry = it->second;
    entry.generation = generation_;
    if (!is_new && entry.settled && entry.identity == *file.identity) {
      if (entry.meeting) items.push_back(entry.meeting);
      continue;
    }
    ++files_read_;
    changed = true;
    std::optional<FileIdentity> opened;
    std::optional<Meeting> meeting = load_meeting(file, buffer, opened);
    // What was read belongs to the identity of the open file. A file that
    // could not be opened is tried again on the next refresh: the cause (no
    // file descriptor left, say) may pass without the file changing.
    entry.identity = opened.value_or(*file.identity);
    entry.settled = opened && is_settled(entry.identity, now_ns);
    entry.meeting.reset();
    if (meeting) {
      entry.meeting = std::make_shared<const IndexedMeeting>(std::move(*meeting));
      items.push_back(entry.meeting);
    }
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
