#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/bubbles.h"

namespace harlowmere::library {

// Larger files are never read: the whole file is held in memory while it is
// parsed, so this bounds the memory one file can take.
inline constexpr std::uint64_t kMaxMeetingFileBytes = 62'914'560;

inline constexpr std::string_view kMeetingFormat = "harlow-transcript";

// One loaded meeting file of the library.
struct Meeting {
  std::string id;  // path relative to the library folder, "/" between parts
  std::string title;
  std::vector<std::string> people;
  std::string summary;
  Bubbles bubbles;  // never empty
  std::int64_t start_ms = 0;
};

// What tells one state of a file's content from another without reading
// it: a write changes the size or the times, a replacement the inode, and
// the change time cannot be set back by anyone but the kernel.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_s = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_s = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A candidate file found by the folder walk. Only its names are kept: a
// first read of a large library lists every file at once.
struct MeetingFile {
  std::shared_ptr<const std::filesystem::path> folder;  // the library folder
  std::string subfolder;  // its folder's name as stored, empty in the library folder
  std::string name;       // its name as stored
  // Its identity when the walk saw it (links followed); nothing when the
  // file could not be asked for it.
  std::optional<FileIdentity> identity;
  // Its content may change with no change in its folder: a link (the file
  // it points at lies elsewhere), a file with other names (hard links), or
  // one that could not be asked.
  bool must_check = false;

  // The bytes to open.
  std::filesystem::path path() const;
  // The relative path, as text.
  std::string id() const;
  // Its last part, as text.
  std::string file_name() const;
};

// A direct subfolder of the library folder (links followed).
struct Subfolder {
  std::string name;  // as stored
  bool is_link = false;
};

// Whether `a` comes before `b` in path order, component by component.
bool path_order_less(const MeetingFile& a, const MeetingFile& b);
// The same for two relative paths as stored ("subfolder/name" or "name").
bool relative_path_less(std::string_view a, std::string_view b);

// The candidate files of the library folder and of its direct subfolders,
// in path order. Never fails: what cannot be listed contributes nothing.
std::vector<MeetingFile> list_meeting_files(const std::filesystem::path& folder);

// The direct subfolders of the library folder, in no set order.
std::vector<Subfolder> list_subfolders(const std::filesystem::path& folder);

// The candidate files of one folder: the library folder when `subfolder` is
// empty, else that subfolder of it. In no set order.
std::vector<MeetingFile> list_folder_files(const std::filesystem::path& folder,
                                           const std::string& subfolder);

// The candidate file `name` of the library folder (or of its `subfolder`)
// as it is now, or nothing when there is none by that name: absent, a
// folder, or a name the walk would not take.
std::optional<MeetingFile> meeting_file(const std::filesystem::path& folder,
                                        const std::string& subfolder, const std::string& name);

// The meeting in `file`, or nothing when it is not a usable meeting file.
// Only regular files (after following links) of at most kMaxMeetingFileBytes
// are read; nothing is ever written.
std::optional<Meeting> load_meeting(const MeetingFile& file);

// As load_meeting, reading into `buffer`, which keeps its room for the next
// file. Sets `opened` to the identity of the file that was read (taken from
// the open file, so it describes the content read) when it could be opened.
std::optional<Meeting> load_meeting(const MeetingFile& file, std::string& buffer,
                                    std::optional<FileIdentity>& opened);

// The bytes of `file` read into `buffer` (which keeps its room), or nothing
// when it is no regular file of at most kMaxMeetingFileBytes or cannot be
// read. Sets `opened` as load_meeting does, and `mtime_ms` to the file's
// modification time, the start of a meeting whose file names none.
std::optional<std::string_view> read_meeting_bytes(const MeetingFile& file, std::string& buffer,
                                                   std::optional<FileIdentity>& opened,
                                                   std::int64_t& mtime_ms);

// The meeting of a file's contents. `mtime_ms` is the start time used when
// the file carries none.
std::optional<Meeting> parse_meeting(std::string_view content, std::string id,
                                     std::string_view file_name, std::int64_t mtime_ms);

// One bubble of an `entries` element given as JSON text; nothing when the
// element has no usable text. Exposed for tests.
std::optional<Bubble> parse_bubble_json(std::string_view element_json);

// Every meeting of the folder, newest first, equal starts by id. Reads the
// folder afresh on every call; never fails.
std::vector<Meeting> load_library(const std::filesystem::path& folder);

// Sorts meetings into library order (stable).
void sort_library(std::vector<Meeting>& meetings);

// The first meeting whose id equals `id` byte for byte.
const Meeting* find_meeting(const std::vector<Meeting>& meetings, std::string_view id);

// The UTC calendar date of a millisecond time, as YYYY-MM-DD (the year
// zero-padded to at least four digits).
std::string format_date(std::int64_t ms);

// `text` split at Unicode white space, the non-empty pieces joined by one
// space.
std::string collapse_white_space(std::string_view text);
// The same into `out`, whose room is used again.
void collapse_white_space_into(std::string_view text, std::string& out);

}  // namespace harlowmere::library
