#pragma once

#include <utility>

namespace harlowmere::base {

// Owns one file descriptor and closes it exactly once: on destruction, on
// reset, or when another descriptor is moved in. Move-only. -1 means none.
// Not thread-safe; like the descriptor itself it belongs to one owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives up ownership without closing: the caller closes what it returns.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and holds `fd` instead. A close that
  // fails is not retried (on Linux the descriptor is gone either way); use
  // close() where the result matters, as for a file just written.
  void reset(int fd = -1);

  // Closes the descriptor held and gives close's result (0, or -1 with errno
  // set); 0 when none is held. Afterwards none is held.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace harlowmere::base
