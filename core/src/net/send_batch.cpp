#include "net/send_batch.h"

#include <liburing.h>

#include <cerrno>
#include <memory>

namespace harlowmere::core {

namespace {

// Sends one batch may hold; a fan-out over more sockets on one shard sends
// the rest directly.
constexpr unsigned kRingEntries = 512;

}  // namespace

struct SendBatch::Ring {
  io_uring ring{};
  bool ready = false;

  Ring() {
    // Flags newer kernels know save work; older ones refuse them, so try
    // without.
    io_uring_params params{};
    params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER;
    if (io_uring_queue_init_params(kRingEntries, &ring, &params) == 0) {
      ready = true;
      return;
    }
    ready = io_uring_queue_init(kRingEntries, &ring, 0) == 0;
  }
  ~Ring() {
    if (ready) io_uring_queue_exit(&ring);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
};

namespace {

thread_local SendBatch* open_batch = nullptr;
thread_local std::unique_ptr<SendBatch::Ring> thread_ring;
thread_local bool ring_tried = false;

}  // namespace

SendBatch* SendBatch::current() { return open_batch; }

bool SendBatch::add(int fd, Entry& entry) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_.ring);
  if (!sqe) return false;
  // Never wait for room in the socket: a full socket answers -EAGAIN at once
  // instead of the ring polling it.
  if (entry.data) {
    io_uring_prep_send(sqe, fd, entry.data, entry.size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    io_uring_prep_sendmsg(sqe, fd, &entry.message, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  io_uring_sqe_set_data64(sqe, entries_.size());
  entries_.push_back(&entry);
  return true;
}

void SendBatch::submit() {
  std::size_t count = entries_.size();
  if (count == 0) return;
  std::vector<long> results(count, -EAGAIN);
  std::size_t done = 0;
  bool broken = false;
  // Non-blocking sends complete while they are submitted, so this is one
  // system call; the loop only covers interruptions.
  for (;;) {
    int ret = io_uring_submit_and_wait(&ring_.ring, static_cast<unsigned>(count - done));
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring_.ring, head, cqe) {
      std::size_t index = io_uring_cqe_get_data64(cqe);
      if (index < count) results[index] = cqe->res;
      ++seen;
    }
    io_uring_cq_advance(&ring_.ring, seen);
    done += seen;
    if (done >= count) break;
    if (ret < 0 && ret != -EINTR && ret != -EAGAIN && ret != -EBUSY) {
      // The ring failed: sends it never took must not go out later from
      // memory their senders no longer hold, so it goes, and this thread
      // sends directly from now on. A send the kernel took completes while
      // it is submitted, so every taken send has its result above.
      broken = true;
      break;
    }
  }
  std::vector<Entry*> entries;
  entries.swap(entries_);
  // The senders go on outside the batch: what they write next goes out
  // directly.
  open_batch = nullptr;
  for (std::size_t i = 0; i < count; ++i) entries[i]->sent(results[i]);
  entries.clear();
  entries.swap(entries_);
  if (broken) thread_ring.reset();
}

SendBatchScope::SendBatchScope(std::size_t senders) {
  if (senders < 2 || open_batch) return;
  if (!ring_tried) {
    ring_tried = true;
    auto ring = std::make_unique<SendBatch::Ring>();
    if (ring->ready) thread_ring = std::move(ring);
  }
  if (!thread_ring) return;
  static thread_local SendBatch batch(*thread_ring);
  batch_ = &batch;
  open_batch = batch_;
}

SendBatchScope::~SendBatchScope() {
  if (!batch_) return;
  batch_->submit();
  open_batch = nullptr;
}

}  // namespace harlowmere::core
