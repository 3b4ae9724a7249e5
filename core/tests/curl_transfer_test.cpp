/*
 * Checks that CurlTransfer opens its connection with close-on-exec set, using a loopback listener
 * on a kernel-chosen port as the server. A background thread performs the transfer while the main
 * thread accepts the connection. The main thread then inspects this process's descriptors
 * connected to that port through /proc/self/fd. Finally it answers with a 204 so that the transfer
 * finishes.
 */
#include "net/curl_transfer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace harlowmere::core {
namespace {

using namespace std::chrono_literals;

struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port lets the kernel pick a free one, and getsockname reads it back. Any setup
    // failure aborts, since the test cannot run without a listener.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }

  // The next connection, or -1 when none came within the wait.
  int accept_within(std::chrono::milliseconds wait) const {
    pollfd ready{fd, POLLIN, 0};
    // poll returns 1 only when a connection is waiting; on a timeout or error this gives -1
    // without blocking in accept.
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

  int fd = -1;
  uint16_t port = 0;
};

// The descriptor flags of this process's sockets connected to `port`.
std::vector<int> flags_of_sockets_to(uint16_t port) {
  std::vector<int> flags;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return flags;
  while (dirent* entry = ::readdir(folder)) {
    int fd = std::atoi(entry->d_name);
    // Skips the . and .. entries, for which atoi gives 0, and the descriptor of the directory
    // stream itself.
    if (entry->d_name[0] == '.' || fd == ::dirfd(folder)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Only connected sockets have a peer; other descriptors fail here and are skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      flags.push_back(::fcntl(fd, F_GETFD));
    }
  }
  ::closedir(folder);
  return flags;
}

// A child started by another thread while an exchange is open must not
// inherit the exchange's connection.
TEST(CurlTransfer, OpensItsConnectionCloseOnExec) {
  Listener listener;
  CurlTransfer transfer("http://127.0.0.1:" + std::to_string(listener.port) + "/");
  ASSERT_TRUE(transfer.ready());
  transfer.set_total_timeout(10s);
  CURLcode code = CURLE_OK;
  std::thread exchange([&] { code = transfer.perform(); });

  int server_side = listener.accept_within(10s);
  // Descriptors are inspected while the transfer still waits for its answer, so its connection is
  // open. The accepted server side has the client's port as its peer, so it is not counted.
  std::vector<int> flags = flags_of_sockets_to(listener.port);
  const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  // The answer is written only when a connection was accepted; otherwise the transfer ends through
  // its 10 s total timeout, and the join below still returns.
  if (server_side >= 0) {
    EXPECT_EQ(::write(server_side, answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
    ::close(server_side);
  }
  exchange.join();

  ASSERT_GE(server_side, 0) << "the transfer never connected";
  EXPECT_EQ(code, CURLE_OK) << transfer.error_text(code);
  EXPECT_EQ(transfer.response_status(), 204);
  // Exactly one socket of this process is connected to the listener: the transfer's own.
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(flags[0] & FD_CLOEXEC);
}

}  // namespace
}  // namespace harlowmere::core
