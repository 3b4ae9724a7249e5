#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <vector>

namespace harlowmere::core {

// Socket sends gathered on one thread and handed to the kernel in one system
// call (io_uring) instead of one `sendmsg` each. A fan-out that starts a
// shard's writers together opens a batch around them; each writer's send
// goes into it, and leaving the batch submits them all and reports each
// result to its sender, in the order they were added, on the same thread.
//
// Every send is non-blocking: a socket that cannot take everything reports
// what it took (or nothing), exactly as a non-blocking `sendmsg` would, and
// its sender goes on as it would after one. Where io_uring is not available
// (the kernel forbids it, or it cannot be set up), no batch opens and the
// writers send as before.
class SendBatch {
 public:
  // The sender of one batched send: the `size` bytes at `data` when `data`
  // is set (a plain send, which spares the kernel reading a message header
  // and its vector), else `message`. They and the memory they point to stay
  // untouched until `sent`.
  class Entry {
   public:
    virtual ~Entry() = default;
    // The bytes sent, or a negated errno value (-EAGAIN when the socket took
    // nothing).
    virtual void sent(long result) = 0;
    msghdr message{};
    const void* data = nullptr;
    std::size_t size = 0;
  };

  // The batch open on this thread, or none.
  static SendBatch* current();

  // Adds one send to `fd`. False when the batch cannot take it (it is full):
  // the caller then sends directly.
  bool add(int fd, Entry& entry);

  // One thread's io_uring.
  struct Ring;

 private:
  friend class SendBatchScope;
  explicit SendBatch(Ring& ring) : ring_(ring) {}
  void submit();

  Ring& ring_;
  std::vector<Entry*> entries_;
};

// Opens a batch on this thread for its lifetime, when `senders` is at least
// two and io_uring works here; submits it on leaving. Batches do not nest:
// within one, another scope does nothing.
class SendBatchScope {
 public:
  explicit SendBatchScope(std::size_t senders);
  ~SendBatchScope();
  SendBatchScope(const SendBatchScope&) = delete;
  SendBatchScope& operator=(const SendBatchScope&) = delete;

 private:
  SendBatch* batch_ = nullptr;
};

}  // namespace harlowmere::core
