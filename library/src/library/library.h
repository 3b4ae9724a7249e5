#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "library/folder_watch.h"
#include "library/meeting.h"
#include "library/search_index.h"

namespace harlowmere::library {

// A meeting with its search index.
struct IndexedMeeting {
  explicit IndexedMeeting(Meeting m) : meeting(std::move(m)), index(meeting) {}
  Meeting meeting;
  MeetingIndex index;
  // The file's relative path as stored, when its bytes differ from the id
  // (a name that is not UTF-8); empty otherwise. It orders meetings whose
  // start and id are equal.
  std::string path;

  std::string_view path_or_id() const { return path.empty() ? meeting.id : path; }
};

// Whether `a` comes before `b` in library order: newest start first, then
// by id, then (ids made equal by replaced bytes) by path.
bool library_order_less(const IndexedMeeting& a, const IndexedMeeting& b);

// The meetings of a library in library order, each with its index, and the
// library's TermIndex. Shares the meetings and the TermIndex with the cache
// that made it, so it stays whole while the cache moves on: meetings added
// later have slots it does not know, and removed ones stay in it.
class Library {
 public:
  // One meeting and its slot in the TermIndex.
  struct Item {
    std::shared_ptr<const IndexedMeeting> meeting;
    std::uint32_t slot = 0;
  };

  Library() = default;
  // Indexes `meetings` and keeps them in the order given.
  explicit Library(std::vector<Meeting> meetings);
  // `items` in library order, their slots in `terms`.
  Library(std::vector<Item> items, std::shared_ptr<const TermIndex> terms);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Meeting& operator[](std::size_t i) const { return items_[i].meeting->meeting; }
  const MeetingIndex& index(std::size_t i) const { return items_[i].meeting->index; }

  // The first meeting whose id equals `id` byte for byte.
  const Meeting* find(std::string_view id) const;

  // What search needs of the whole library.
  const TermIndex* terms() const { return terms_.get(); }
  // The place in library order of the meeting in `slot`; SIZE_MAX when it
  // is not in this library.
  std::size_t place_of_slot(std::uint32_t slot) const {
    return slot < place_of_slot_.size() ? place_of_slot_[slot] : SIZE_MAX;
  }
  std::uint64_t passage_count() const { return passage_count_; }
  std::uint64_t token_count() const { return token_count_; }
  // The passages of the meetings before place `i`, in library order.
  std::uint64_t passages_before(std::size_t i) const { return passages_before_[i]; }
  // The length in tokens of each passage, in library order.
  const std::uint32_t* passage_lengths() const { return passage_lengths_.data(); }
  // The place of the meeting that holds passage `order` of the library.
  std::size_t meeting_of_passage(std::uint64_t order) const;

 private:
  friend class LibraryCache;

  void count();
  // Takes out the meetings in slots `left` and puts `arrived` in their
  // places (each found by binary search) in one merge; the meetings after
  // the first place changed keep their passages' lengths, copied, so only
  // the arrivals are read: one move of the arrays' tails, where sorting
  // anew costs a search per meeting and reading every meeting's passages
  // again a cache miss per meeting.
  void change(const std::vector<std::uint32_t>& left, std::vector<Item> arrived);
  // Gives each meeting its slot in `terms`, the index compacted.
  void renumber(const std::vector<std::uint32_t>& renumbered,
                std::shared_ptr<const TermIndex> terms);
  // Counts places and passages again from place `first` on.
  void count_from(std::size_t first);

  std::vector<Item> items_;
  std::shared_ptr<const TermIndex> terms_;
  std::vector<std::size_t> place_of_slot_;
  std::vector<std::uint64_t> passages_before_;
  std::vector<std::uint32_t> passage_lengths_;
  std::uint64_t passage_count_ = 0;
  std::uint64_t token_count_ = 0;
};

// The library folder as it is at each refresh(), reading again only the
// files that changed since they were last read.
//
// A file's parsed and indexed meeting is kept under its path together with
// the file's identity (device, inode, size, modification and change times
// in nanoseconds). The kernel tells of changes: the library folder and each
// subfolder are watched (FolderWatch), and a refresh asks only the files
// whose folder reported them, and the subfolders reported, for their
// identity. A file whose identity differs, or that is new, is read again,
// and one that is gone is forgotten.
//
// Where the watch cannot be trusted, files are asked as a walk would: the
// whole folder when events were lost, when the library folder's watch could
// not be added or the folder was replaced; a subfolder on every refresh
// when its watch could not be added or it is a link; and on every refresh
// each file that is a link, has other names, or changed lately. A new name
// of a file (a hard link) is told only by its own event, so each name the
// cache holds of a file found with other names is asked from then on too:
// an edit through one name sends no event for the others. A name given
// outside the library sends no event to any folder's watch, so each file is
// watched itself too, for a change of its link count: the names the cache
// holds of a file so told are asked, and from then on as above. A file the
// watch limit leaves unwatched (the cache takes at most half the user's
// inotify watches) is left to its folder's events: a name given to it
// outside the library is then seen only by a walk. File times
// come from a clock coarser than their nanoseconds, and some file systems
// keep whole or even two seconds, so two writes of the same size in quick
// succession can leave the same identity: a file whose modification or
// change time was within kRecentWindow of the refresh that read it is read
// again on every refresh until a refresh finds it older.
class LibraryCache {
 public:
  // Nanoseconds since 1970 UTC, the clock file times are kept in.
  using Clock = std::function<std::int64_t()>;
  static constexpr std::int64_t kRecentWindowNs = 3'000'000'000;

  // Watches with inotify when it can be had.
  explicit LibraryCache(std::filesystem::path folder);
  // For tests: `now` in place of the system clock, and `watch` in place of
  // inotify (none: every refresh walks the whole folder).
  LibraryCache(std::filesystem::path folder, Clock now, std::unique_ptr<FolderWatch> watch);
  LibraryCache(const LibraryCache&) = delete;
  LibraryCache& operator=(const LibraryCache&) = delete;

  // The library as the folder holds it now, sorted into library order.
  // Never fails: what cannot be read is left out. After files changed,
  // however many, the library is brought up to date in place, at the cost
  // of those files and one pass over the library; after a walk it is
  // sorted anew. Bytes read again unchanged change nothing.
  const Library& refresh();

  // How many files the last refresh() opened and read.
  std::size_t files_read() const { return files_read_; }
  // How many files the last refresh() asked for their identity.
  std::size_t files_checked() const { return files_checked_; }
  // Whether the last refresh() walked the whole folder.
  bool walked() const { return walked_; }

 private:
  struct FileNumber {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileNumber&) const = default;
  };
  struct FileNumberHash {
    std::size_t operator()(const FileNumber& n) const {
      return std::hash<std::uint64_t>{}(n.inode * 0x9E3779B97F4A7C15ULL ^ n.device);
    }
  };
  static FileNumber number_of(const FileIdentity& identity) {
    return {identity.device, identity.inode};
  }

  // 128 bits of a file's bytes, enough that two contents a file goes
  // through are never taken for one another.
  struct Digest {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const Digest&) const = default;
  };
  static Digest digest_of(std::string_view bytes);

  // What is kept of a file between refreshes; its names are its key.
  struct Entry {
    FileIdentity identity;
    bool settled = false;  // old enough that its identity shows every change
    std::shared_ptr<const IndexedMeeting> meeting;  // null when not a meeting
    std::uint32_t slot = 0;                         // the meeting's slot in terms_
    int watch = -1;                // the watch on the file itself, shared by its names; -1 for none
    std::uint64_t generation = 0;  // the last refresh that saw the file
    // What the bytes last read came to, and the file's modification time
    // then (a meeting whose file names no start starts at it): bytes read
    // again unchanged leave the meeting as it is.
    std::optional<Digest> digest;
    std::int64_t mtime_ms = 0;
  };

  using EntrySlot = std::pair<const std::string, Entry>;

  // One file a refresh reads again, and what came of it.
  struct FileRead {
    const MeetingFile* file = nullptr;        // in the refresh's list of files
    EntrySlot* entry = nullptr;               // its entry, made for it when new
    bool is_new = false;                      // whether the entry was made for it
    bool moved = false;                       // new, or its identity changed since read
    std::optional<FileIdentity> opened;       // the open file's identity
    std::unique_ptr<IndexedMeeting> meeting;  // null when not a meeting
    std::uint32_t slot = 0;                   // the meeting's slot in the TermIndex
    bool wants_watch = false;                 // a watch on the file is to be added
    std::optional<int> watch;                 // the watch added, if one was
    std::optional<Digest> digest;             // of the bytes read, when they could be
    std::int64_t mtime_ms = 0;                // the file's modification time when read
    bool unchanged = false;                   // the bytes and start as the entry holds them
  };
  // Reads and indexes every file of `reads`, on several threads when there
  // are many, and adds their terms to `terms`; fills in each one's
  // `opened`, `meeting` and `slot`, and, where it `wants_watch`, its
  // `watch` from `watch`, added before the file is opened.
  static void read_files(std::vector<FileRead>& reads, TermIndex& terms, FolderWatch* watch);
  // Whether `read` found the bytes its entry holds, so that the meeting
  // kept stands.
  static bool same_as_kept(const FileRead& read);

  // What a refresh learnt from the watch's events.
  struct Events {
    std::set<std::string> top_names;  // entries of the library folder to look at again
    std::set<std::pair<std::string, std::string>> subfolder_files;
    std::vector<FileNumber> files_named;  // files given or robbed of a name
  };
  // The files a refresh asks for their identity, and the keys found gone.
  struct Listing {
    std::vector<MeetingFile>& files;
    std::vector<std::string>& gone;
    std::unordered_set<std::string> listed;  // keys already in `files` or `gone`
  };

  // The relative path of a file as stored, the key of its entry.
  static std::string key_of(const std::string& subfolder, const std::string& name);

  // The identity of the library folder (links followed), or nothing.
  std::optional<FileIdentity> folder_identity() const;
  // Watches the folder and its subfolders anew and lists every file.
  std::vector<MeetingFile> walk();
  // Watches subfolder `name` (forgetting any earlier watch of that name)
  // and lists its files; false when it is no folder.
  bool watch_subfolder(const std::string& name, std::vector<MeetingFile>& files);
  void watch_listed_subfolder(const Subfolder& sub);
  void forget_subfolder(const std::string& name);
  // The files events and the files checked on every refresh name; false
  // when the whole folder must be walked instead.
  bool changed_files(std::vector<MeetingFile>& files, std::vector<std::string>& gone);
  // Sorts the events by what they name; false when the library folder
  // itself went.
  bool sort_events(const std::vector<WatchEvent>& events, Events& sorted) const;
  // Lists file `name` of `subfolder` as it is now, or as gone.
  void list_file(Listing& listing, const std::string& subfolder, const std::string& name) const;
  void list_key(Listing& listing, const std::string& key) const;
  // Lists a subfolder anew; its entries not found there are gone. False
  // when the name is no folder (any more).
  bool list_subfolder(Listing& listing, const std::string& name);
  // Lists every name the cache holds of the file `number`.
  void list_names_of(Listing& listing, const FileNumber& number) const;

  // Brings the entries up to `files` (read again where they changed) and
  // forgets the entries of `gone`, or, after a walk, every entry not seen.
  bool update(const std::vector<MeetingFile>& files, const std::vector<std::string>& gone,
              bool walked, std::int64_t now_ns);
  // The files of `files` to read again; those that cannot be asked are
  // forgotten (setting `changed`) and tried again next time.
  std::vector<FileRead> plan_reads(const std::vector<MeetingFile>& files, bool& changed);
  // Keeps what was read of one file in its entry; false when its meeting
  // stands as it was.
  bool take_read(FileRead& read, std::int64_t now_ns);
  // Whether the file of `read` is asked on every refresh from now on.
  void mark_checked(const FileRead& read);
  // Moves an entry's file watch to what was read.
  void take_watch(FileRead& read, const FileIdentity& before);
  // Forgets every entry the walk of this refresh did not see.
  bool forget_unseen();
  void forget(std::unordered_map<std::string, Entry>::iterator entry);
  // Keeps names_of_file_ true as an entry's identity is set or dropped.
  void name_file(const std::string& key, const FileIdentity& identity);
  void unname_file(const std::string& key, const FileIdentity& identity);
  // Stops the watch on a file once the library holds none of its names.
  void release_watch(int watch, const FileIdentity& identity);
  // Whether a file listed in `subfolder` is to be watched itself.
  bool watches_files_in(const std::string& subfolder) const;
  // Brings library_ up to the entries: in place after events, sorted anew
  // after a walk; then compacts the index when removed meetings weigh.
  void update_library();
  void compact();
  void note_left(std::uint32_t slot);
  void note_arrived(Library::Item item);

  std::filesystem::path folder_;
  Clock now_;
  std::unique_ptr<FolderWatch> watch_;
  // The watch of the library folder and its identity when it was added.
  std::optional<int> top_watch_;
  std::optional<FileIdentity> top_identity_;
  std::unordered_map<int, std::string> subfolder_of_watch_;
  std::unordered_map<std::string, int> watch_of_subfolder_;
  std::unordered_set<std::string> unwatched_subfolders_;  // listed on every refresh
  std::unordered_set<std::string> always_checked_;        // keys asked on every refresh
  bool must_walk_ = true;

  std::unordered_map<std::string, Entry> entries_;  // by the file's relative path as stored
  // The keys of entries_ by their file's device and inode: the names one
  // file has in the library.
  std::unordered_multimap<FileNumber, const std::string*, FileNumberHash> names_of_file_;
  // The files watched themselves, by their watch, and how many watches on
  // files this cache may hold (half the user's inotify limit, so that other
  // programs keep theirs).
  std::unordered_map<int, FileNumber> file_of_watch_;
  std::size_t file_watch_budget_ = 0;
  // The meetings the last update() took out of the library (by slot) and
  // put in.
  std::vector<std::uint32_t> left_;
  std::vector<Library::Item> arrived_;
  std::shared_ptr<TermIndex> terms_ = std::make_shared<TermIndex>();
  Library library_;
  std::size_t files_read_ = 0;
  std::size_t files_checked_ = 0;
  bool walked_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace harlowmere::library
