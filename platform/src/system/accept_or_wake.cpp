#include "system/accept_or_wake.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace harlowmere::platform {

namespace {

// Failures that last until the process or the system frees descriptors or
// memory: the listener stays readable, so trying again at once would spin.
bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

std::optional<base::UniqueFd> accept_or_wake(int listener, int wake) {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[1].revents != 0) return std::nullopt;
    base::UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.valid()) return fd;
    if (!out_of_resources(errno)) continue;
    // The connection stays queued and the listener readable: wait for the
    // pause or the wake instead.
    pollfd woken{wake, POLLIN, 0};
    if (::poll(&woken, 1, static_cast<int>(kAcceptRetryPause.count())) > 0) return std::nullopt;
  }
}

}  // namespace harlowmere::platform
