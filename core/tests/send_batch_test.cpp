/*
 * Tests the batch that gathers sends on several sockets and submits them together when its scope
 * closes. Each entry describes its own message and is told its result through sent(), as a byte
 * count or a negative errno. The batch exists only while an outer scope with more than one sender
 * is open, and nested scopes reuse it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "net/send_batch.h"

namespace harlowmere::core {
namespace {

// A connected pair of non-blocking stream sockets.
struct Pair {
  // The sending end's buffer is shrunk to 4096 bytes, so a one-megabyte send can go through only
  // in part.
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Reads everything waiting at the far end.
  std::string drain() {
    std::string all;
    char chunk[65536];
    ssize_t n;
    while ((n = ::recv(fds[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0) all.append(chunk, n);
    return all;
  }
  int fds[2];
};

// Sends two pieces as one message and records what the batch reported.
class Send final : public SendBatch::Entry {
 public:
  // The iovecs point into the entry's own strings, so an entry must outlive the batch that sends
  // it.
  Send(std::string head, std::string body, std::vector<int>& order, int number)
      : head_(std::move(head)), body_(std::move(body)), order_(order), number_(number) {
    iov_[0] = {head_.data(), head_.size()};
    iov_[1] = {body_.data(), body_.size()};
    message.msg_iov = iov_;
    message.msg_iovlen = 2;
  }
  // This records the result, whether a batch was still current when sent() ran, and the order in
  // which entries were reported.
  void sent(long r) override {
    result = r;
    batch_open = SendBatch::current() != nullptr;
    order_.push_back(number_);
  }
  std::size_t size() const { return head_.size() + body_.size(); }

  long result = 1;
  bool batch_open = true;

 private:
  std::string head_, body_;
  iovec iov_[2];
  std::vector<int>& order_;
  int number_;
};

// Opening a scope for two senders creates a batch only where the kernel allows it, so a null batch
// here means the test must be skipped.
bool io_uring_allowed() {
  SendBatchScope probe(2);
  return SendBatch::current() != nullptr;
}

TEST(SendBatchTest, ReportsEachSendAsANonBlockingSendWouldInTheOrderAdded) {
  if (!io_uring_allowed()) GTEST_SKIP() << "io_uring is not available on this machine";
  Pair roomy, full, closed, other;
  // Fill one socket until it takes nothing more.
  std::string filler(65536, 'f');
  // The loop stops when send fails, which for a non-blocking socket means its buffer is full. The
  // next send on it then gets -EAGAIN.
  while (::send(full.fds[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  ::shutdown(closed.fds[0], SHUT_WR);
  std::vector<int> order;
  Send small("ab", "cdef", order, 0);
  Send refused("x", "y", order, 1);
  // This entry goes to the socket whose write side was shut down above, so its send fails with
  // -EPIPE.
  Send broken("x", "y", order, 2);
  Send large(std::string(10, 'h'), std::string(1 << 20, 'b'), order, 3);
  {
    SendBatchScope scope(4);
    SendBatch* batch = SendBatch::current();
    ASSERT_NE(batch, nullptr);
    {
      SendBatchScope nested(4);  // does nothing: the open batch stays
      EXPECT_EQ(SendBatch::current(), batch);
    }
    ASSERT_TRUE(batch->add(roomy.fds[0], small));
    ASSERT_TRUE(batch->add(full.fds[0], refused));
    ASSERT_TRUE(batch->add(closed.fds[0], broken));
    ASSERT_TRUE(batch->add(other.fds[0], large));
    EXPECT_TRUE(order.empty()) << "nothing is sent before the batch closes";
  }
  // Closing the outer scope sends every entry and clears the current batch. Every sent() call sees
  // no open batch (batch_open stays false).
  EXPECT_EQ(SendBatch::current(), nullptr);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(small.result, 6);
  EXPECT_EQ(roomy.drain(), "abcdef");
  // A refusal is reported as a result like any other, not as a failure of add().
  EXPECT_EQ(refused.result, -EAGAIN);
  EXPECT_EQ(broken.result, -EPIPE);
  // Part of a send larger than the socket's buffer goes, not all of it.
  EXPECT_GT(large.result, 0);
  EXPECT_LT(large.result, static_cast<long>(large.size()));
  for (const Send* s : {&small, &refused, &broken, &large}) EXPECT_FALSE(s->batch_open);
}

// A scope sized for a single sender opens no batch, so that sender just sends directly.
TEST(SendBatchTest, OneSenderOpensNoBatch) {
  SendBatchScope scope(1);
  EXPECT_EQ(SendBatch::current(), nullptr);
}

}  // namespace
}  // namespace harlowmere::core
