/*
 * Implements the outgoing queue's locking and byte accounting: producers call push, close_now or
 * finish, and the single writer calls pop or pop_batch each time it has written what it took.
 * Every public method takes mutex_, and the helpers ending in _locked expect it to be held
 * already. bytes_ counts the capped data waiting plus in_flight_, the capped size of what was last
 * popped, which the writer's next pop subtracts. A call returns wake only when the writer had
 * found the queue empty and marked itself idle, and the flag is cleared as it is reported, so one
 * caller starts the writer.
 */
#include "net/outgoing_queue.h"

namespace harlowmere::core {

namespace {

// The bytes of `message` that count against the cap.
std::size_t capped_size(const OutgoingMessage& message) {
  // Items with no text, or marked outside the cap, count as zero bytes.
  return message.text && !message.outside_cap ? message.text->size() : 0;
}

}  // namespace

OutgoingQueue::Pushed OutgoingQueue::wake_locked() {
  Pushed pushed;
  pushed.wake = writer_waiting_;
  writer_waiting_ = false;
  return pushed;
}

OutgoingQueue::Pushed OutgoingQueue::close_locked(uint16_t code, std::string reason) {
  items_.clear();
  // Keeps the in-flight item's bytes because the writer's next pop subtracts in_flight_; resetting
  // to zero would make that subtraction wrap.
  bytes_ = in_flight_;
  // The close becomes the only waiting item, so the writer gets it next.
  items_.push_back(OutgoingMessage::make_close(code, std::move(reason)));
  closing_ = true;
  Pushed pushed = wake_locked();
  pushed.closed = true;
  return pushed;
}

void OutgoingQueue::count_locked(uint64_t dropped) {
  if (!counters_) return;
  counters_->queued.fetch_add(1);
  if (dropped) counters_->dropped.fetch_add(dropped);
  std::size_t peak = counters_->peak_bytes.load();
  // A failed compare-exchange reloads peak, so the loop ends once this queue's size or a larger
  // one from another queue is stored.
  while (peak < bytes_ && !counters_->peak_bytes.compare_exchange_weak(peak, bytes_)) {
  }
}

OutgoingQueue::Pushed OutgoingQueue::push(OutgoingMessage message) {
  std::lock_guard lock(mutex_);
  if (closing_ || finished_) return {};
  if (message.kind == OutgoingMessage::Kind::close) {
    items_.push_back(std::move(message));
    closing_ = true;
    Pushed pushed = wake_locked();
    pushed.closed = true;
    return pushed;
  }
  std::size_t size = capped_size(message);
  uint64_t dropped = 0;
  // Requiring bytes_ > 0 lets an item of any size into a queue holding nothing, waiting or in
  // flight: with a cap of 100, a 500-byte item still goes in.
  if (bytes_ > 0 && bytes_ + size > cap_bytes_) {
    if (overflow_.rule == Overflow::Rule::close) {
      if (counters_) counters_->dropped.fetch_add(items_.size() + 1);
      return close_locked(overflow_.code, overflow_.reason);
    }
    // Example: cap 100, waiting items of 60 and 30 bytes, a new one of 40: 130 > 100, dropping the
    // 60 leaves 70, so one item goes.
    while (!items_.empty() && bytes_ + size > cap_bytes_) {
      bytes_ -= capped_size(items_.front());
      items_.pop_front();
      ++dropped;
    }
  }
  bytes_ += size;
  items_.push_back(std::move(message));
  count_locked(dropped);
  return wake_locked();
}

OutgoingQueue::Pushed OutgoingQueue::close_now(uint16_t code, std::string reason) {
  std::lock_guard lock(mutex_);
  // Unlike push, a close still goes in after an earlier close, replacing it.
  if (finished_) return {};
  return close_locked(code, std::move(reason));
}

OutgoingQueue::Pushed OutgoingQueue::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  return wake_locked();
}

std::optional<OutgoingMessage> OutgoingQueue::pop(bool& finished) {
  std::lock_guard lock(mutex_);
  finished = false;
  // The previous item has been written, so its bytes leave the count.
  bytes_ -= in_flight_;
  in_flight_ = 0;
  if (items_.empty()) {
    if (finished_) {
      finished = true;
    } else {
      // Marks the writer idle, so the next push, close or finish returns wake.
      writer_waiting_ = true;
    }
    return std::nullopt;
  }
  OutgoingMessage message = std::move(items_.front());
  items_.pop_front();
  in_flight_ = capped_size(message);
  return message;
}

void OutgoingQueue::pop_batch(std::vector<OutgoingMessage>& out, std::size_t max_items,
                              bool& finished) {
  std::lock_guard lock(mutex_);
  finished = false;
  bytes_ -= in_flight_;
  in_flight_ = 0;
  if (items_.empty()) {
    if (finished_) {
      finished = true;
    } else {
      writer_waiting_ = true;
    }
    return;
  }
  // A close is handed out alone and adds nothing in flight.
  if (items_.front().kind == OutgoingMessage::Kind::close) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
    return;
  }
  std::size_t taken = 0;
  // Stops at the first item that is not data, so a close behind data comes alone from a later
  // call.
  while (taken < max_items && !items_.empty() &&
         items_.front().kind == OutgoingMessage::Kind::data) {
    OutgoingMessage& next = items_.front();
    in_flight_ += capped_size(next);
    out.push_back(std::move(next));
    items_.pop_front();
    ++taken;
  }
}

std::size_t OutgoingQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace harlowmere::core
