#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace harlowmere::base {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends, the read end owned by the test and the write end by a
// UniqueFd; the read end shows end of stream once every write end is closed.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() { ::close(read_end); }
  // Whether the write end was closed: a read of the empty pipe then ends
  // instead of waiting.
  bool write_end_closed() const {
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
    char c;
    return ::read(read_end, &c, 1) == 0;
  }
};

TEST(UniqueFd, ClosesWhenItsOwnerEnds) {
  Pipe pipe;
  { UniqueFd owner(pipe.write_end); }
  EXPECT_TRUE(pipe.write_end_closed());
}

TEST(UniqueFd, AMoveHandsOverWithoutClosing) {
  Pipe pipe;
  UniqueFd first(pipe.write_end);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), pipe.write_end);
  UniqueFd third;
  third = std::move(second);
  EXPECT_FALSE(second.valid());
  EXPECT_FALSE(pipe.write_end_closed());
  third = std::move(third);
  EXPECT_TRUE(third.valid());
  third = UniqueFd();
  EXPECT_TRUE(pipe.write_end_closed());
}

TEST(UniqueFd, MovingOntoAnOwnerClosesWhatItHeld) {
  Pipe held, incoming;
  UniqueFd owner(held.write_end);
  owner = UniqueFd(incoming.write_end);
  EXPECT_TRUE(held.write_end_closed());
  EXPECT_FALSE(incoming.write_end_closed());
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpen) {
  Pipe pipe;
  int fd = -1;
  {
    UniqueFd owner(pipe.write_end);
    fd = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_EQ(fd, pipe.write_end);
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

TEST(UniqueFd, ResetAndCloseCloseOnce) {
  Pipe first, second;
  UniqueFd owner(first.write_end);
  owner.reset(second.write_end);
  EXPECT_TRUE(first.write_end_closed());
  EXPECT_EQ(owner.get(), second.write_end);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_TRUE(second.write_end_closed());
  EXPECT_FALSE(owner.valid());
  // Nothing is held now, so a second close has nothing to close.
  EXPECT_EQ(owner.close(), 0);
  owner.reset();
  EXPECT_FALSE(owner.valid());
}

}  // namespace
}  // namespace harlowmere::base
