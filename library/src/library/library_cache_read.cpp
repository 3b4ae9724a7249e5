#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/processors.h"
#include "library/library.h"

namespace harlowmere::library {
namespace {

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

}  // namespace harlowmere::library
