/*
 * Reads a descriptor in 64 KiB chunks and hands out lines one at a time, keeping the unread bytes
 * of a chunk between calls through pos_ and used_.
 */
#include "mcp/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harlowmere::mcp {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line_bytes)
    : fd_(fd), max_line_bytes_(max_line_bytes), chunk_(kChunkBytes) {}

bool LineReader::fill() {
  if (ended_) return false;
  while (true) {
    const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n < 0 && errno == EINTR) continue;
    // A read broken by a signal is retried; any other failure or end of input sets ended_, so
    // later calls never read again.
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    pos_ = 0;
    used_ = static_cast<std::size_t>(n);
    return true;
  }
}

LineReader::Result LineReader::next(std::string& line) {
  line.clear();
  bool too_long = false;
  bool any = false;  // a byte of this line was seen
  while (true) {
    if (pos_ == used_ && !fill()) {
      if (!any) return Result::kEnd;
      return too_long ? Result::kTooLong : Result::kLine;
    }
    any = true;
    const char* start = chunk_.data() + pos_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', used_ - pos_));
    const std::size_t piece =
        newline != nullptr ? static_cast<std::size_t>(newline - start) : used_ - pos_;
    if (!too_long) {
      // The bound is checked before appending, so a line of exactly max_line_bytes is kept and one
      // byte more is refused; a trailing "\r" still counts here.
      if (line.size() + piece > max_line_bytes_) {
        too_long = true;
        std::string().swap(line);  // give back what the refused line took
      } else {
        line.append(start, piece);
      }
    }
    pos_ += piece;
    if (newline != nullptr) {
      ++pos_;
      return too_long ? Result::kTooLong : Result::kLine;
    }
  }
}

}  // namespace harlowmere::mcp
