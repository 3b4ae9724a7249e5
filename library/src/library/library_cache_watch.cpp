#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdio>
#include <set>

#include "library/library.h"

namespace harlowmere::library {
namespace {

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

LibraryCache::LibraryCache(std::filesystem::path folder, Clock now,
                           std::unique_ptr<FolderWatch> watch)
    : folder_(std::move(folder)),
      now_(std::move(now)),
      watch_(std::move(watch)),
      file_watch_budget_(watch_ ? file_watch_budget() : 0) {}

std::string LibraryCache::key_of(const std::string& subfolder, const std::string& name) {
  return subfolder.empty() ? name : subfolder + "/" + name;
}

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
  watch_listed_subfolder({name, is_link});
  for (MeetingFile& file : list_folder_files(folder_, name)) files.push_back(std::move(file));
  return true;
}

void LibraryCache::watch_listed_subfolder(const Subfolder& sub) {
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
    for (const Subfolder& sub : list_subfolders(folder_)) watch_listed_subfolder(sub);
  }
  return list_meeting_files(folder_);
}

bool LibraryCache::sort_events(const std::vector<WatchEvent>& events, Events& sorted) const {
  for (const WatchEvent& event : events) {
    if (const auto file = file_of_watch_.find(event.watch); file != file_of_watch_.end()) {
      sorted.files_named.push_back(file->second);
      continue;
    }
    if (event.watch == *top_watch_) {
      if (event.name.empty()) return false;  // the library folder itself
      sorted.top_names.insert(event.name);
      continue;
    }
    const auto sub = subfolder_of_watch_.find(event.watch);
    if (sub == subfolder_of_watch_.end()) continue;  // a watch since dropped
    if (event.name.empty()) {
      sorted.top_names.insert(sub->second);
    } else {
      sorted.subfolder_files.insert({sub->second, event.name});
    }
  }
  return true;
}

void LibraryCache::list_file(Listing& listing, const std::string& subfolder,
                             const std::string& name) const {
  std::string key = key_of(subfolder, name);
  if (!listing.listed.insert(key).second) return;
  if (auto file = meeting_file(folder_, subfolder, name)) {
    listing.files.push_back(std::move(*file));
  } else {
    listing.gone.push_back(std::move(key));
  }
}

void LibraryCache::list_key(Listing& listing, const std::string& key) const {
  const auto slash = key.find('/');
  if (slash == std::string::npos) {
    list_file(listing, "", key);
  } else {
    list_file(listing, key.substr(0, slash), key.substr(slash + 1));
  }
}

bool LibraryCache::list_subfolder(Listing& listing, const std::string& name) {
  const bool was_folder =
      watch_of_subfolder_.contains(name) || unwatched_subfolders_.contains(name);
  const std::size_t first = listing.files.size();
  const bool is_folder = watch_subfolder(name, listing.files);
  if (!was_folder && !is_folder) return false;
  // A file of that name before it became a folder.
  if (is_folder && (entries_.contains(name) || always_checked_.contains(name)) &&
      listing.listed.insert(name).second) {
    listing.gone.push_back(name);
  }
  std::unordered_set<std::string> found;
  for (std::size_t i = first; i < listing.files.size(); ++i) {
    std::string key = key_of(name, listing.files[i].name);
    found.insert(key);
    listing.listed.insert(std::move(key));
  }
  const std::string prefix = name + "/";
  const auto drop_missing = [&](const std::string& key) {
    if (key.starts_with(prefix) && !found.contains(key) && listing.listed.insert(key).second) {
      listing.gone.push_back(key);
    }
  };
  for (const auto& item : entries_) drop_missing(item.first);
  for (const std::string& key : always_checked_) drop_missing(key);
  return is_folder;
}

void LibraryCache::list_names_of(Listing& listing, const FileNumber& number) const {
  std::vector<std::string> names;
  const auto [first, last] = names_of_file_.equal_range(number);
  for (auto it = first; it != last; ++it) names.push_back(*it->second);
  for (const std::string& key : names) list_key(listing, key);
}

bool LibraryCache::changed_files(std::vector<MeetingFile>& files, std::vector<std::string>& gone) {
  if (!watch_ || must_walk_) return false;
  std::vector<WatchEvent> events;
  if (!watch_->take(events)) return false;
  if (folder_identity() != top_identity_) return false;  // replaced, or gone
  Events sorted;
  if (!sort_events(events, sorted)) return false;

  Listing listing{files, gone, {}};
  std::set<std::string> subfolders_listed;
  for (const std::string& name : sorted.top_names) {
    if (list_subfolder(listing, name)) {
      subfolders_listed.insert(name);
    } else {
      list_file(listing, "", name);
    }
  }
  for (const auto& [subfolder, name] : sorted.subfolder_files) {
    if (!subfolders_listed.contains(subfolder)) list_file(listing, subfolder, name);
  }
  const std::vector<std::string> unwatched(unwatched_subfolders_.begin(),
                                           unwatched_subfolders_.end());
  for (const std::string& name : unwatched) {
    if (!subfolders_listed.contains(name)) list_subfolder(listing, name);
  }
  const std::vector<std::string> always(always_checked_.begin(), always_checked_.end());
  for (const std::string& key : always) list_key(listing, key);
  // A file whose link count changed, wherever its new name lies: each of its
  // names here is asked, and found with other names from then on.
  for (const FileNumber& number : sorted.files_named) list_names_of(listing, number);
  // A name found with other names may be a hard link made since the file
  // was read under another name, which no event told of: those names are
  // asked now (the file may already have been written through the new one)
  // and, while they have other names, on every call.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].must_check || !files[i].identity) continue;
    list_names_of(listing, number_of(*files[i].identity));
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

}  // namespace harlowmere::library
