#include "library/library.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <set>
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
// Up to this many meetings leaving or arriving, the library is changed in
// place (a search for each place and a move of the arrays' tails); beyond
// it, sorting it anew costs less.
constexpr std::size_t kMostChangesInPlace = 64;

std::size_t reader_count(std::size_t files) {
  const std::size_t processors = base::usable_processors();
  return std::clamp(files / kFilesPerReader, std::size_t{1}, std::min(processors, kMaxReaders));
}

// The relative path of a file as stored, the key of its entry.
std::string key_of(const std::string& subfolder, const std::string& name) {
  return subfolder.empty() ? name : subfolder + "/" + name;
}

// Whether the kernel learns of every change to the folder's files: not so
// on network and user-space file systems, where another machine or process
// may change them unseen.
bool kernel_sees_every_change(const std::filesystem::path& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
      return false;
    default:
      return true;
  }
}

// How many watches on files a cache may hold: half what the user may have,
// the rest left to the folders' watches and to other programs.
std::size_t file_watch_budget() {
  constexpr std::size_t kKernelDefault = 8192;  // what kernels before 5.11 allowed
  std::size_t limit = kKernelDefault;
  if (std::FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
    unsigned long long value = 0;
    if (std::fscanf(f, "%llu", &value) == 1) limit = static_cast<std::size_t>(value);
    std::fclose(f);
  }
  return limit / 2;
}

bool is_folder(const std::filesystem::path& path, bool& is_link) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  is_link = S_ISLNK(st.st_mode);
  if (is_link && ::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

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
      std::optional<Meeting> meeting = load_meeting(*read.file, buffer, read.opened);
      // A large file's text is let go before its index is built, which
      // takes as much again.
      if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
      if (!meeting) continue;
      read.meeting = std::make_unique<IndexedMeeting>(std::move(*meeting));
      read.slot = terms.add(read.meeting->index);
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
  auto terms = std::make_shared<TermIndex>();
  items_.reserve(meetings.size());
  for (Meeting& m : meetings) {
    auto indexed = std::make_shared<IndexedMeeting>(std::move(m));
    const std::uint32_t slot = terms->add(indexed->index);
    items_.push_back({std::move(indexed), slot});
  }
  terms_ = std::move(terms);
  count();
}

Library::Library(std::vector<Item> items, std::shared_ptr<const TermIndex> terms)
    : items_(std::move(items)), terms_(std::move(terms)) {
  count();
}

void Library::count() {
  place_of_slot_.assign(terms_ ? terms_->slot_count() : 0, SIZE_MAX);
  passages_before_.resize(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    place_of_slot_[items_[i].slot] = i;
    passages_before_[i] = passage_count_;
    const MeetingIndex& index = items_[i].meeting->index;
    for (const PassageSpan& span : index.passages()) passage_lengths_.push_back(span.length);
    passage_count_ += index.passages().size();
    token_count_ += index.token_count();
  }
}

bool library_order_less(const IndexedMeeting& a, const IndexedMeeting& b) {
  const Meeting& ma = a.meeting;
  const Meeting& mb = b.meeting;
  if (ma.start_ms != mb.start_ms) return ma.start_ms > mb.start_ms;
  if (ma.id != mb.id) return ma.id < mb.id;
  return relative_path_less(a.path_or_id(), b.path_or_id());
}

std::size_t Library::place_for(const IndexedMeeting& meeting) const {
  const auto at = std::lower_bound(items_.begin(), items_.end(), meeting,
                                   [](const Item& item, const IndexedMeeting& m) {
                                     return library_order_less(*item.meeting, m);
                                   });
  return static_cast<std::size_t>(at - items_.begin());
}

void Library::insert(std::size_t place, Item item) {
  const std::vector<PassageSpan>& passages = item.meeting->index.passages();
  const std::uint64_t first = place < items_.size() ? passages_before_[place] : passage_count_;
  std::vector<std::uint32_t> lengths;
  lengths.reserve(passages.size());
  for (const PassageSpan& span : passages) lengths.push_back(span.length);
  passage_lengths_.insert(passage_lengths_.begin() + static_cast<std::ptrdiff_t>(first),
                          lengths.begin(), lengths.end());
  passages_before_.insert(passages_before_.begin() + static_cast<std::ptrdiff_t>(place), first);
  for (std::size_t i = place + 1; i < passages_before_.size(); ++i) {
    passages_before_[i] += passages.size();
  }
  passage_count_ += passages.size();
  token_count_ += item.meeting->index.token_count();
  if (item.slot >= place_of_slot_.size()) place_of_slot_.resize(item.slot + 1, SIZE_MAX);
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(place), std::move(item));
  for (std::size_t i = place; i < items_.size(); ++i) place_of_slot_[items_[i].slot] = i;
}

void Library::erase(std::size_t place) {
  const Item& item = items_[place];
  const std::size_t passages = item.meeting->index.passages().size();
  const auto first = static_cast<std::ptrdiff_t>(passages_before_[place]);
  passage_lengths_.erase(passage_lengths_.begin() + first,
                         passage_lengths_.begin() + first + static_cast<std::ptrdiff_t>(passages));
  passages_before_.erase(passages_before_.begin() + static_cast<std::ptrdiff_t>(place));
  for (std::size_t i = place; i < passages_before_.size(); ++i) passages_before_[i] -= passages;
  passage_count_ -= passages;
  token_count_ -= item.meeting->index.token_count();
  place_of_slot_[item.slot] = SIZE_MAX;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(place));
  for (std::size_t i = place; i < items_.size(); ++i) place_of_slot_[items_[i].slot] = i;
}

std::size_t Library::meeting_of_passage(std::uint64_t order) const {
  // The last meeting whose passages begin at or before `order`; meetings
  // without passages have none, so the last of equal starts holds it.
  const auto after = std::upper_bound(passages_before_.begin(), passages_before_.end(), order);
  return static_cast<std::size_t>(after - passages_before_.begin()) - 1;
}

const Meeting* Library::find(std::string_view id) const {
  for (const auto& item : items_) {
    if (item.meeting->meeting.id == id) return &item.meeting->meeting;
  }
  return nullptr;
}

LibraryCache::LibraryCache(std::filesystem::path folder)
    : LibraryCache(std::move(folder), system_now_ns, make_inotify_watch()) {}

LibraryCache::LibraryCache(std::filesystem::path folder, Clock now,
                           std::unique_ptr<FolderWatch> watch)
    : folder_(std::move(folder)),
      now_(std::move(now)),
      watch_(std::move(watch)),
      file_watch_budget_(watch_ ? file_watch_budget() : 0) {}

std::optional<FileIdentity> LibraryCache::folder_identity() const {
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0) return std::nullopt;
  // Only what tells one folder from another: its times change with every
  // file added.
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  return identity;
}

void LibraryCache::forget_subfolder(const std::string& name) {
  unwatched_subfolders_.erase(name);
  const auto found = watch_of_subfolder_.find(name);
  if (found == watch_of_subfolder_.end()) return;
  const int watch = found->second;
  watch_of_subfolder_.erase(found);
  // A folder renamed within the library keeps its watch under its new name.
  const auto owner = subfolder_of_watch_.find(watch);
  if (owner != subfolder_of_watch_.end() && owner->second == name) {
    subfolder_of_watch_.erase(owner);
    watch_->remove(watch);
  }
}

bool LibraryCache::watch_subfolder(const std::string& name, std::vector<MeetingFile>& files) {
  forget_subfolder(name);
  bool is_link = false;
  const std::filesystem::path path = folder_ / name;
  if (name.empty() || name[0] == '.' || !is_folder(path, is_link)) return false;
  // Added before the folder is listed: a change after the listing is told.
  std::optional<int> watch;
  if (!is_link && kernel_sees_every_change(path)) watch = watch_->add(path);
  if (watch) {
    watch_of_subfolder_[name] = *watch;
    subfolder_of_watch_[*watch] = name;
  } else {
    unwatched_subfolders_.insert(name);
  }
  for (MeetingFile& file : list_folder_files(folder_, name)) files.push_back(std::move(file));
  return true;
}

std::vector<MeetingFile> LibraryCache::walk() {
  if (watch_) {
    if (top_watch_) watch_->remove(*top_watch_);
    for (const auto& [watch, name] : subfolder_of_watch_) watch_->remove(watch);
    subfolder_of_watch_.clear();
    watch_of_subfolder_.clear();
    unwatched_subfolders_.clear();
    top_watch_.reset();
    top_identity_ = folder_identity();
    if (kernel_sees_every_change(folder_)) top_watch_ = watch_->add(folder_);
  }
  must_walk_ = !top_watch_;
  if (!must_walk_) {
    for (const Subfolder& sub : list_subfolders(folder_)) {
      std::optional<int> watch;
      const std::filesystem::path path = folder_ / sub.name;
      if (!sub.is_link && kernel_sees_every_change(path)) watch = watch_->add(path);
      if (watch) {
        watch_of_subfolder_[sub.name] = *watch;
        subfolder_of_watch_[*watch] = sub.name;
      } else {
        unwatched_subfolders_.insert(sub.name);
      }
    }
  }
  return list_meeting_files(folder_);
}

bool LibraryCache::changed_files(std::vector<MeetingFile>& files, std::vector<std::string>& gone) {
  if (!watch_ || must_walk_) return false;
  std::vector<WatchEvent> events;
  if (!watch_->take(events)) return false;
  if (folder_identity() != top_identity_) return false;  // replaced, or gone

  std::set<std::string> top_names;  // entries of the library folder to look at again
  std::set<std::pair<std::string, std::string>> subfolder_files;
  std::vector<FileNumber> files_named;  // files given or robbed of a name
  for (const WatchEvent& event : events) {
    if (const auto file = file_of_watch_.find(event.watch); file != file_of_watch_.end()) {
      files_named.push_back(file->second);
      continue;
    }
    if (event.watch == *top_watch_) {
      if (event.name.empty()) return false;  // the library folder itself
      top_names.insert(event.name);
      continue;
    }
    const auto sub = subfolder_of_watch_.find(event.watch);
    if (sub == subfolder_of_watch_.end()) continue;  // a watch since dropped
    if (event.name.empty()) {
      top_names.insert(sub->second);
    } else {
      subfolder_files.insert({sub->second, event.name});
    }
  }

  std::unordered_set<std::string> listed;  // keys already in `files` or `gone`
  const auto add_file = [&](const std::string& subfolder, const std::string& name) {
    std::string key = key_of(subfolder, name);
    if (!listed.insert(key).second) return;
    if (auto file = meeting_file(folder_, subfolder, name)) {
      files.push_back(std::move(*file));
    } else {
      gone.push_back(std::move(key));
    }
  };
  // Lists a subfolder anew; its entries not found there are gone. False
  // when the name is no folder (any more).
  const auto list_subfolder = [&](const std::string& name) {
    const bool was_folder =
        watch_of_subfolder_.contains(name) || unwatched_subfolders_.contains(name);
    const std::size_t first = files.size();
    const bool is_folder = watch_subfolder(name, files);
    if (!was_folder && !is_folder) return false;
    // A file of that name before it became a folder.
    if (is_folder && (entries_.contains(name) || always_checked_.contains(name)) &&
        listed.insert(name).second) {
      gone.push_back(name);
    }
    std::unordered_set<std::string> found;
    for (std::size_t i = first; i < files.size(); ++i) {
      std::string key = key_of(name, files[i].name);
      found.insert(key);
      listed.insert(std::move(key));
    }
    const std::string prefix = name + "/";
    const auto drop_missing = [&](const std::string& key) {
      if (key.starts_with(prefix) && !found.contains(key) && listed.insert(key).second) {
        gone.push_back(key);
      }
    };
    for (const auto& item : entries_) drop_missing(item.first);
    for (const std::string& key : always_checked_) drop_missing(key);
    return is_folder;
  };

  std::set<std::string> subfolders_listed;
  for (const std::string& name : top_names) {
    if (list_subfolder(name)) {
      subfolders_listed.insert(name);
    } else {
      add_file("", name);
    }
  }
  for (const auto& [subfolder, name] : subfolder_files) {
    if (!subfolders_listed.contains(subfolder)) add_file(subfolder, name);
  }
  const std::vector<std::string> unwatched(unwatched_subfolders_.begin(),
                                           unwatched_subfolders_.end());
  for (const std::string& name : unwatched) {
    if (!subfolders_listed.contains(name)) list_subfolder(name);
  }
  const auto add_key = [&](const std::string& key) {
    const auto slash = key.find('/');
    if (slash == std::string::npos) {
      add_file("", key);
    } else {
      add_file(key.substr(0, slash), key.substr(slash + 1));
    }
  };
  const std::vector<std::string> always(always_checked_.begin(), always_checked_.end());
  for (const std::string& key : always) add_key(key);
  // A file whose link count changed, wherever its new name lies: each of its
  // names here is asked, and found with other names from then on.
  for (const FileNumber& number : files_named) {
    std::vector<std::string> names;
    const auto [first, last] = names_of_file_.equal_range(number);
    for (auto it = first; it != last; ++it) names.push_back(*it->second);
    for (const std::string& key : names) add_key(key);
  }
  // A name found with other names may be a hard link made since the file
  // was read under another name, which no event told of: those names are
  // asked now (the file may already have been written through the new one)
  // and, while they have other names, on every call.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].must_check || !files[i].identity) continue;
    const FileNumber number{files[i].identity->device, files[i].identity->inode};
    std::vector<std::string> others;
    const auto [first, last] = names_of_file_.equal_range(number);
    for (auto it = first; it != last; ++it) others.push_back(*it->second);
    for (const std::string& key : others) add_key(key);
  }
  return true;
}

void LibraryCache::name_file(const std::string& key, const FileIdentity& identity) {
  names_of_file_.emplace(FileNumber{identity.device, identity.inode}, &key);
}

void LibraryCache::unname_file(const std::string& key, const FileIdentity& identity) {
  const auto [first, last] =
      names_of_file_.equal_range(FileNumber{identity.device, identity.inode});
  for (auto it = first; it != last; ++it) {
    if (it->second == &key) {
      names_of_file_.erase(it);
      return;
    }
  }
}

void LibraryCache::release_watch(int watch, const FileIdentity& identity) {
  if (watch < 0 || names_of_file_.contains(number_of(identity))) return;
  file_of_watch_.erase(watch);
  watch_->remove(watch);
}

bool LibraryCache::watches_files_in(const std::string& subfolder) const {
  if (!watch_ || must_walk_ || !top_watch_) return false;
  return subfolder.empty() || watch_of_subfolder_.contains(subfolder);
}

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

bool LibraryCache::update(const std::vector<MeetingFile>& files,
                          const std::vector<std::string>& gone, bool walked, std::int64_t now_ns) {
  bool changed = false;
  if (walked) always_checked_.clear();
  std::vector<FileRead> reads;
  std::vector<std::pair<const std::string, Entry>*> read_entries;
  std::vector<bool> read_new;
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
    read_entries.push_back(&*it);
    read_new.push_back(is_new);
  }
  files_read_ = reads.size();
  read_files(reads, *terms_, watch_.get());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    FileRead& read = reads[i];
    const std::string& key = read_entries[i]->first;
    Entry& entry = read_entries[i]->second;
    // What was read belongs to the identity of the open file. A file that
    // could not be opened is tried again on the next refresh: the cause (no
    // file descriptor left, say) may pass without the file changing.
    const FileIdentity before = entry.identity;
    if (!read_new[i]) unname_file(key, entry.identity);
    entry.identity = read.opened.value_or(*read.file->identity);
    name_file(key, entry.identity);
    if (read.watch) {
      file_of_watch_[*read.watch] = number_of(entry.identity);
      if (entry.watch != *read.watch) release_watch(entry.watch, before);
      entry.watch = *read.watch;
    } else if (read.wants_watch || number_of(before) != number_of(entry.identity)) {
      release_watch(entry.watch, before);
      entry.watch = -1;
    }
    entry.settled = read.opened && is_settled(entry.identity, now_ns);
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
    // A file changed between its listing and its opening may have been
    // given a name then, before its watch was added: it is asked again.
    const bool changed_while_read = read.opened && *read.opened != *read.file->identity;
    if (!entry.settled || read.file->must_check || changed_while_read) {
      always_checked_.insert(key);
    } else {
      always_checked_.erase(key);
    }
    changed = true;
  }
  for (const std::string& key : gone) {
    always_checked_.erase(key);
    if (const auto found = entries_.find(key); found != entries_.end()) {
      forget(found);
      changed = true;
    }
  }
  if (walked) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.generation == generation_) {
        ++it;
        continue;
      }
      if (it->second.meeting) {
        terms_->remove(it->second.slot);
        note_left(it->second.slot);
      }
      unname_file(it->first, it->second.identity);
      release_watch(it->second.watch, it->second.identity);
      it = entries_.erase(it);
      changed = true;
    }
  }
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

void LibraryCache::note_left(std::uint32_t slot) {
  if (too_many_changes_) return;
  left_.push_back(slot);
  if (left_.size() + arrived_.size() > kMostChangesInPlace) too_many_changes_ = true;
}

void LibraryCache::note_arrived(Library::Item item) {
  if (too_many_changes_) return;
  arrived_.push_back(std::move(item));
  if (left_.size() + arrived_.size() > kMostChangesInPlace) too_many_changes_ = true;
}

void LibraryCache::update_library() {
  bool in_place = !walked_ && !too_many_changes_ && library_.terms() == terms_.get();
  // A compacted index numbers its meetings anew: the library is then made
  // anew too, which costs no more than the copy did.
  if (terms_->worth_compacting()) {
    std::vector<std::uint32_t> renumbered;
    terms_ = terms_->compacted(renumbered);
    for (auto& [key, entry] : entries_) {
      if (entry.meeting) entry.slot = renumbered[entry.slot];
    }
    in_place = false;
  }
  if (in_place) {
    for (const std::uint32_t slot : left_) {
      const std::size_t place = library_.place_of_slot(slot);
      if (place != SIZE_MAX) library_.erase(place);
    }
    for (Library::Item& item : arrived_) {
      const std::size_t place = library_.place_for(*item.meeting);
      library_.insert(place, std::move(item));
    }
  }
  left_.clear();
  arrived_.clear();
  too_many_changes_ = false;
  if (in_place) return;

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

}  // namespace harlowmere::library
