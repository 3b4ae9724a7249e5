#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "relay/sender.h"

namespace harlowmere::core {

// One socket's outgoing queue, shared by any number of producers and its one
// writer. Texts are capped by bytes: a text that would take the queue past the
// cap (while older ones still wait) drops everything waiting and queues a close
// instead, so a reader that fell behind costs bounded memory and reconnects.
// Nothing here blocks or does I/O; the socket layer starts its writer when told.
class OutgoingQueue {
 public:
  explicit OutgoingQueue(std::size_t cap_bytes) : cap_bytes_(cap_bytes) {}
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  struct Pushed {
    bool wake = false;    // the writer is idle and must be started
    bool closed = false;  // this push queued a close (asked for, or for overflow)
  };

  // Ignored once a close was queued or the queue was finished.
  Pushed push(OutgoingMessage message);
  // Drops what waits and queues this close ahead of everything (shutdown).
  Pushed close_now(uint16_t code, std::string reason);
  // No more items are accepted; the writer ends once the queue is empty.
  Pushed finish();

  // The writer's side: the next item, or none. With none, `finished` tells
  // whether the writer should end; otherwise it is marked idle and stops
  // until a push returns `wake`.
  std::optional<OutgoingMessage> pop(bool& finished);

  std::size_t queued_bytes() const;

 private:
  Pushed wake_locked();

  const std::size_t cap_bytes_;
  mutable std::mutex mutex_;
  std::deque<OutgoingMessage> items_;
  std::size_t bytes_ = 0;
  bool closing_ = false;
  bool finished_ = false;
  bool writer_waiting_ = false;
};

}  // namespace harlowmere::core
