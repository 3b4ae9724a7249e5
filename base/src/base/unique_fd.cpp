/*
 * Both methods swap in the new value before closing the old descriptor.
 */
#include "base/unique_fd.h"

#include <unistd.h>

namespace harlowmere::base {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

int UniqueFd::close() {
  const int old = std::exchange(fd_, -1);
  return old >= 0 ? ::close(old) : 0;
}

}  // namespace harlowmere::base
