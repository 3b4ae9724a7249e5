#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "relay/sender.h"

namespace harlowmere::core {

// One socket's outgoing queue, shared by any number of producers and its one
// writer. Texts are capped by bytes, counting the text being written until the
// writer asks for the next item: a text that would take the queue past the cap
// (while another still waits or is being written) drops everything waiting and
// queues a close instead, so a reader that fell behind costs bounded memory and
// reconnects. A text alone always fits, however large.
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

  // The writer's side, called when the previous item has been written: the
  // next item, or none. With none, `finished` tells whether the writer should
  // end; otherwise it is marked idle and stops until a push returns `wake`.
  std::optional<OutgoingMessage> pop(bool& finished);

  // Text bytes waiting plus those of the text being written.
  std::size_t queued_bytes() const;

 private:
  Pushed wake_locked();

  const std::size_t cap_bytes_;
  mutable std::mutex mutex_;
  std::deque<OutgoingMessage> items_;
  std::size_t bytes_ = 0;      // waiting and in flight
  std::size_t in_flight_ = 0;  // the popped text, until the next pop
  bool closing_ = false;
  bool finished_ = false;
  bool writer_waiting_ = false;
};

}  // namespace harlowmere::core
