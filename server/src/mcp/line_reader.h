#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace harlowmere::mcp {

// Splits a byte stream into lines, holding at most `max_line_bytes` of one
// line in memory: a longer line is read on in chunks and thrown away up to
// its end, so a sender cannot make the reader grow with what it sends.
class LineReader {
 public:
  enum class Result {
    kLine,     // `line` holds the next line, without its "\n"
    kTooLong,  // the next line was longer than the bound and has been passed over
    kEnd,      // the input ended or reading failed
  };

  LineReader(int fd, std::size_t max_line_bytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the next line into `line`. The last line may end without "\n".
  Result next(std::string& line);

 private:
  // Refills the chunk; false at the end of input or on a read error.
  bool fill();

  int fd_;
  std::size_t max_line_bytes_;
  std::vector<char> chunk_;
  std::size_t pos_ = 0;
  std::size_t used_ = 0;
  bool ended_ = false;
};

}  // namespace harlowmere::mcp
