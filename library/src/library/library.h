#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/meeting.h"
#include "library/search_index.h"

namespace harlowmere::library {

// A meeting with its search index.
struct IndexedMeeting {
  explicit IndexedMeeting(Meeting m) : meeting(std::move(m)), index(meeting) {}
  Meeting meeting;
  MeetingIndex index;
};

// The meetings of a library in library order, each with its index. Shares
// the meetings with the cache that made it, so it stays whole while the
// cache moves on.
class Library {
 public:
  Library() = default;
  // Indexes `meetings` and keeps them in the order given.
  explicit Library(std::vector<Meeting> meetings);
  explicit Library(std::vector<std::shared_ptr<const IndexedMeeting>> items)
      : items_(std::move(items)) {}

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Meeting& operator[](std::size_t i) const { return items_[i]->meeting; }
  const MeetingIndex& index(std::size_t i) const { return items_[i]->index; }

  // The first meeting whose id equals `id` byte for byte.
  const Meeting* find(std::string_view id) const;

 private:
  std::vector<std::shared_ptr<const IndexedMeeting>> items_;
};

// The library folder as it is at each refresh(), reading again only the
// files that changed since they were last read.
//
// A file's parsed and indexed meeting is kept under its path together with
// the file's identity (device, inode, size, modification and change times
// in nanoseconds). Each refresh walks the folder and asks every candidate
// for its identity; a file whose identity differs, or that is new, is read
// again, and one that is gone is forgotten. File times come from a clock
// coarser than their nanoseconds, and some file systems keep whole or even
// two seconds, so two writes of the same size in quick succession can leave
// the same identity: a file whose modification or change time was within
// kRecentWindow of the refresh that read it is therefore read again on every
// refresh until a refresh finds it older.
class LibraryCache {
 public:
  // Nanoseconds since 1970 UTC, the clock file times are kept in.
  using Clock = std::function<std::int64_t()>;
  static constexpr std::int64_t kRecentWindowNs = 3'000'000'000;

  explicit LibraryCache(std::filesystem::path folder);
  // For tests: `now` in place of the system clock.
  LibraryCache(std::filesystem::path folder, Clock now);
  LibraryCache(const LibraryCache&) = delete;
  LibraryCache& operator=(const LibraryCache&) = delete;

  // The library as the folder holds it now, sorted into library order.
  // Never fails: what cannot be read is left out.
  const Library& refresh();

  // How many files the last refresh() opened and read.
  std::size_t files_read() const { return files_read_; }

 private:
  struct Entry {
    FileIdentity identity;
    bool settled = false;  // old enough that its identity shows every change
    std::shared_ptr<const IndexedMeeting> meeting;  // null when not a meeting
    std::uint64_t generation = 0;                   // the last refresh that saw the file
  };

  // One file a refresh reads again, and what came of it.
  struct FileRead {
    const MeetingFile* file = nullptr;
    std::optional<FileIdentity> opened;             // the open file's identity
    std::shared_ptr<const IndexedMeeting> meeting;  // null when not a meeting
  };
  // Reads and indexes every file of `reads`, on several threads when there
  // are many; fills in each one's `opened` and `meeting`.
  static void read_files(std::vector<FileRead>& reads);

  std::filesystem::path folder_;
  Clock now_;
  std::unordered_map<std::string, Entry> entries_;  // by the file's path
  Library library_;
  std::size_t files_read_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace harlowmere::library
