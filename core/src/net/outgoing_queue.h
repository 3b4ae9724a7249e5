#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/sender.h"

namespace harlowmere::core {

// What a socket does when its queue would pass its cap.
struct Overflow {
  enum class Rule {
    // Drop everything waiting and queue this close instead: the reader that
    // fell behind reconnects and resynchronises.
    close,
    // Drop the oldest waiting items until the newest fits: a stream where
    // fresh data matters more than old.
    drop_oldest,
  };
  Rule rule = Rule::close;
  uint16_t code = 0;   // Rule::close
  std::string reason;  // Rule::close

  static Overflow close_with(uint16_t code, std::string reason) {
    return {Rule::close, code, std::move(reason)};
  }
  static Overflow drop_oldest() { return {Rule::drop_oldest, 0, {}}; }
};

// What the queues of one server have held back, for tests and diagnostics.
// Any number of queues may share one.
struct OutgoingQueueCounters {
  std::atomic<uint64_t> queued{0};         // data items accepted by push
  std::atomic<uint64_t> dropped{0};        // data items dropped at the cap
  std::atomic<std::size_t> peak_bytes{0};  // most bytes one queue ever held
};

// One socket's outgoing queue, shared by any number of producers and its one
// writer. Data is capped by bytes, counting the item being written until the
// writer asks for the next one. At the cap the overflow rule applies: either
// a close replaces everything waiting, or the oldest waiting items go. An
// item alone always fits, however large, and an item marked outside the cap
// always fits and never counts.
// Nothing here blocks or does I/O; the socket layer starts its writer when told.
class OutgoingQueue {
 public:
  explicit OutgoingQueue(std::size_t cap_bytes, Overflow overflow = {},
                         std::shared_ptr<OutgoingQueueCounters> counters = nullptr)
      : cap_bytes_(cap_bytes), overflow_(std::move(overflow)), counters_(std::move(counters)) {}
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
  // The same for a writer that writes several items at once: appends to
  // `out` up to `max_items` data items in order, or a close alone when one
  // is next, and counts all of them in flight until the next call. Empty
  // `out` means what an empty `pop` means.
  void pop_batch(std::vector<OutgoingMessage>& out, std::size_t max_items, bool& finished);

  // Data bytes waiting plus those of the item being written.
  std::size_t queued_bytes() const;

 private:
  Pushed wake_locked();
  Pushed close_locked(uint16_t code, std::string reason);
  void count_locked(uint64_t dropped);

  const std::size_t cap_bytes_;
  const Overflow overflow_;
  const std::shared_ptr<OutgoingQueueCounters> counters_;
  mutable std::mutex mutex_;
  std::deque<OutgoingMessage> items_;
  std::size_t bytes_ = 0;      // waiting and in flight
  std::size_t in_flight_ = 0;  // the popped item, until the next pop
  bool closing_ = false;
  bool finished_ = false;
  bool writer_waiting_ = false;
};

}  // namespace harlowmere::core
