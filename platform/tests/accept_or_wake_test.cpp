/*
 * Tests accept_or_wake against a real listening Unix socket, with an eventfd as the wake: a queued
 * connection comes back as a close-on-exec descriptor, a write to the eventfd makes the call
 * return empty, and with the descriptor limit used up the call waits without spending CPU and
 * still takes the connection once descriptors are free again.
 */
#include "system/accept_or_wake.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace harlowmere::platform {
namespace {

using base::UniqueFd;

// A listening Unix socket under an abstract name the kernel picks, and a way
// to connect to it.
struct Listener {
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un address{};
  socklen_t length = sizeof(address);
  Listener() {
    sa_family_t family = AF_UNIX;
    // Binding with only the family as the address makes Linux pick an abstract name itself;
    // getsockname then gives the full address and its length, which connect must reuse exactly.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&family), sizeof(family)), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  }
  UniqueFd connect() const {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
    return client;
  }
};

void wake_up(const UniqueFd& wake) {
  std::uint64_t one = 1;
  // An eventfd takes 8-byte writes that add to its counter; adding 1 makes it readable.
  ASSERT_EQ(::write(wake.get(), &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
}

double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock;
  timespec used{};
  // Reads the thread's own CPU clock, so time spent sleeping or blocked does not count; gives 0
  // when the clock cannot be had.
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
  ::clock_gettime(clock, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

TEST(AcceptOrWake, TakesEachConnectionThenEndsOnTheWake) {
  Listener listener;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  UniqueFd client = listener.connect();
  auto taken = accept_or_wake(listener.fd.get(), wake.get());
  ASSERT_TRUE(taken && taken->valid());
  EXPECT_NE(::fcntl(taken->get(), F_GETFD) & FD_CLOEXEC, 0);

  auto waiting =
      std::async(std::launch::async, [&] { return accept_or_wake(listener.fd.get(), wake.get()); });
  wake_up(wake);
  EXPECT_FALSE(waiting.get());
  // A wake already given ends the wait even with a connection queued.
  UniqueFd queued = listener.connect();
  EXPECT_FALSE(accept_or_wake(listener.fd.get(), wake.get()));
}

TEST(AcceptOrWake, WaitsWithoutSpinningWhileDescriptorsRunOutAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "needs a build without sanitizers: their type checks fail without descriptors";
#endif
  Listener listener;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  UniqueFd client = listener.connect();

  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  // A little above the lowest free number: the rest is taken below.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest_free);
  // Only 64 numbers above the lowest free one are allowed, so the loop below reaches the limit
  // after a few dozen opens.
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> spare;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spare.push_back(fd);
  // Saved at once, before later calls can overwrite errno; EMFILE shows that the limit, and no
  // other error, ended the loop.
  const int why = errno;

  std::optional<UniqueFd> taken;
  std::thread waiter([&] { taken = accept_or_wake(listener.fd.get(), wake.get()); });
  // Long enough for a loop that retries at once to use most of a core.
  const double before = thread_cpu_seconds(waiter);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double used = thread_cpu_seconds(waiter) - before;
  for (int fd : spare) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  waiter.join();

  EXPECT_EQ(why, EMFILE);
  // 0.05 s of CPU time in 0.5 s is under a tenth of one core.
  EXPECT_LT(used, 0.05) << "the wait kept a core busy while no descriptor was left";
  EXPECT_TRUE(taken && taken->valid())
      << "the queued connection was not taken once descriptors were free";
}

}  // namespace
}  // namespace harlowmere::platform
