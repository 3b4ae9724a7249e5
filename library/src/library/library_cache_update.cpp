#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "library/library.h"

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

// A refresh that read this many files leaves the allocator holding the
// readers' room: it is handed back.
constexpr std::size_t kReadsWorthTrimming = 64;

}  // namespace

LibraryCache::LibraryCache(std::filesystem::path folder)
    : LibraryCache(std::move(folder), system_now_ns, make_inotify_watch()) {}

void LibraryCache::forget(std::unordered_map<std::string, Entry>::iterator entry) {
  if (entry->second.meeting) {
    terms_->remove(entry->second.slot);
    note_left(entry->second.slot);
  }
  unname_file(entry->first, entry->second.identity);
  release_watch(entry->second.watch, entry->second.identity);
  always_checked_.erase(entry->first);
  entries_.erase(entry);
}

std::vector<LibraryCache::FileRead> LibraryCache::plan_reads(const std::vector<MeetingFile>& files,
                                                             bool& changed) {
  std::vector<FileRead> reads;
  std::size_t watches_wanted = 0;
  for (const MeetingFile& file : files) {
    ++files_checked_;
    std::string key = key_of(file.subfolder, file.name);
    if (!file.identity) {
      // Gone since it was listed, or it cannot be asked: tried again next time.
      if (const auto found = entries_.find(key); found != entries_.end()) {
        forget(found);
        changed = true;
      }
      always_checked_.insert(std::move(key));
      continue;
    }
    auto [it, is_new] = entries_.try_emplace(key);
    Entry& entry = it->second;
    entry.generation = generation_;
    if (!is_new && entry.settled && entry.identity == *file.identity) {
      // A file whose other names are gone is trusted to its folder's
      // events again.
      if (file.must_check) {
        always_checked_.insert(std::move(key));
      } else {
        always_checked_.erase(key);
      }
      continue;
    }
    FileRead& read = reads.emplace_back();
    read.file = &file;
    read.entry = &*it;
    read.is_new = is_new;
    read.moved = is_new || entry.identity != *file.identity;
    // A file is watched once per inode. One the watch limit leaves
    // unwatched is left to its folder's events, as a name given to it
    // outside the library is then told by no event: it is tried again when
    // the file is read again.
    const FileNumber number = number_of(*file.identity);
    const bool watched = !is_new && entry.watch >= 0 && number_of(entry.identity) == number;
    if (!watched && watches_files_in(file.subfolder) &&
        (file_of_watch_.size() + watches_wanted < file_watch_budget_ ||
         names_of_file_.contains(number))) {
      read.wants_watch = true;
      ++watches_wanted;
    }
  }
  return reads;
}

void LibraryCache::take_watch(FileRead& read, const FileIdentity& before) {
  Entry& entry = read.entry->second;
  if (read.watch) {
    file_of_watch_[*read.watch] = number_of(entry.identity);
    if (entry.watch != *read.watch) release_watch(entry.watch, before);
    entry.watch = *read.watch;
  } else if (read.wants_watch || number_of(before) != number_of(entry.identity)) {
    release_watch(entry.watch, before);
    entry.watch = -1;
  }
}

bool LibraryCache::take_read(FileRead& read, std::int64_t now_ns) {
  const std::string& key = read.entry->first;
  Entry& entry = read.entry->second;
  // What was read belongs to the identity of the open file. A file that
  // could not be opened is tried again on the next refresh: the cause (no
  // file descriptor left, say) may pass without the file changing.
  const FileIdentity before = entry.identity;
  if (!read.is_new) unname_file(key, entry.identity);
  entry.identity = read.opened.value_or(*read.file->identity);
  name_file(key, entry.identity);
  take_watch(read, before);
  entry.settled = read.opened && is_settled(entry.identity, now_ns);
  entry.digest = read.digest;
  entry.mtime_ms = read.mtime_ms;
  if (read.unchanged) {
    mark_checked(read);
    return false;
  }
  if (entry.meeting) {
    terms_->remove(entry.slot);
    note_left(entry.slot);
  }
  entry.meeting.reset();
  if (read.meeting) {
    if (read.meeting->meeting.id != key) read.meeting->path = key;
    entry.slot = read.slot;
    entry.meeting = std::move(read.meeting);
    note_arrived({entry.meeting, entry.slot});
  }
  mark_checked(read);
  return true;
}

void LibraryCache::mark_checked(const FileRead& read) {
  const std::string& key = read.entry->first;
  const Entry& entry = read.entry->second;
  // A file changed between its listing and its opening may have been
  // given a name then, before its watch was added: it is asked again.
  const bool changed_while_read = read.opened && *read.opened != *read.file->identity;
  if (!entry.settled || read.file->must_check || changed_while_read) {
    always_checked_.insert(key);
  } else {
    always_checked_.erase(key);
  }
}

bool LibraryCache::forget_unseen() {
  bool changed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto next = std::next(it);
    if (it->second.generation != generation_) {
      forget(it);
      changed = true;
    }
    it = next;
  }
  return changed;
}

bool LibraryCache::update(const std::vector<MeetingFile>& files,
                          const std::vector<std::string>& gone, bool walked, std::int64_t now_ns) {
  bool changed = false;
  if (walked) always_checked_.clear();
  std::vector<FileRead> reads = plan_reads(files, changed);
  files_read_ = reads.size();
  terms_->grow_tightly(reads.size() * 8 < terms_->slot_count());
  read_files(reads, *terms_, watch_.get());
  for (FileRead& read : reads) {
    if (take_read(read, now_ns)) changed = true;
  }
  for (const std::string& key : gone) {
    always_checked_.erase(key);
    if (const auto found = entries_.find(key); found != entries_.end()) {
      forget(found);
      changed = true;
    }
  }
  if (walked && forget_unseen()) changed = true;
  return changed;
}

const Library& LibraryCache::refresh() {
  // Taken before any file is looked at: a write after this moment leaves a
  // time no older than the window and so is never trusted by this refresh.
  const std::int64_t now_ns = now_();
  ++generation_;
  files_read_ = 0;
  files_checked_ = 0;
  std::vector<MeetingFile> files;
  std::vector<std::string> gone;
  walked_ = !changed_files(files, gone);
  if (walked_) {
    files = walk();
    gone.clear();
  }
  // With nothing read or gone the library stands as it was.
  if (update(files, gone, walked_, now_ns)) update_library();
  return library_;
}

void LibraryCache::note_left(std::uint32_t slot) { left_.push_back(slot); }

void LibraryCache::note_arrived(Library::Item item) { arrived_.push_back(std::move(item)); }

void LibraryCache::update_library() {
  if (!walked_ && library_.terms() == terms_.get()) {
    library_.change(left_, std::move(arrived_));
  } else {
    std::vector<Library::Item> items;
    items.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) {
      if (entry.meeting) items.push_back({entry.meeting, entry.slot});
    }
    std::sort(items.begin(), items.end(), [](const Library::Item& a, const Library::Item& b) {
      return library_order_less(*a.meeting, *b.meeting);
    });
    library_ = Library(std::move(items), terms_);
  }
  left_.clear();
  arrived_.clear();
  // Compacting renumbers the slots in place: not while a copy of a library
  // taken earlier still reads the index by its slots (the cache and its
  // library hold the other two references). It waits for the next call.
  if (terms_->worth_compacting() && terms_.use_count() <= 2) {
    compact();
  } else if (files_read_ >= kReadsWorthTrimming) {
    ::malloc_trim(0);
  }
}

void LibraryCache::compact() {
  std::vector<std::uint32_t> renumbered;
  terms_->compact(renumbered);
  for (auto& [key, entry] : entries_) {
    if (entry.meeting) entry.slot = renumbered[entry.slot];
  }
  library_.renumber(renumbered, terms_);
  // What the dropped terms and the meetings taken out held goes back to the
  // system rather than waiting in the allocator's free lists.
  ::malloc_trim(0);
}

}  // namespace harlowmere::library
