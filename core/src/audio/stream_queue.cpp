#include "audio/stream_queue.h"

namespace harlowmere::core {

StreamQueue::StreamQueue(std::size_t max_bytes, std::shared_ptr<StreamQueueCounters> counters)
    : max_bytes_(max_bytes), counters_(std::move(counters)) {}

void StreamQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void StreamQueue::wake_if_waited(std::unique_lock<std::mutex>& lock) {
  if (!waited_on_ || !wake_) return;
  waited_on_ = false;
  auto wake = wake_;
  lock.unlock();
  wake();
}

void StreamQueue::push(std::string chunk) {
  std::unique_lock lock(mutex_);
  if (ended_) return;
  uint64_t dropped = 0;
  while (!chunks_.empty() && bytes_ + chunk.size() > max_bytes_) {
    bytes_ -= chunks_.front().size();
    chunks_.pop_front();
    ++dropped;
  }
  bytes_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  if (counters_) {
    counters_->chunks_queued.fetch_add(1);
    if (dropped) counters_->chunks_dropped.fetch_add(dropped);
    std::size_t peak = counters_->peak_bytes.load();
    while (peak < bytes_ && !counters_->peak_bytes.compare_exchange_weak(peak, bytes_)) {
    }
  }
  wake_if_waited(lock);
}

void StreamQueue::end() {
  std::unique_lock lock(mutex_);
  if (ended_) return;
  ended_ = true;
  wake_if_waited(lock);
}

StreamQueue::Item StreamQueue::pop() {
  std::lock_guard lock(mutex_);
  if (!chunks_.empty()) {
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    bytes_ -= chunk.size();
    return chunk;
  }
  if (ended_) return Ended{};
  waited_on_ = true;
  return Empty{};
}

std::size_t StreamQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

namespace {

// Shared by every copy of one sink: the provider dropping the last copy is
// what tells the socket's task that no chunk will follow.
struct SinkTarget {
  explicit SinkTarget(std::weak_ptr<StreamQueue> q) : queue(std::move(q)) {}
  ~SinkTarget() {
    if (auto q = queue.lock()) q->end();
  }
  SinkTarget(const SinkTarget&) = delete;
  SinkTarget& operator=(const SinkTarget&) = delete;
  std::weak_ptr<StreamQueue> queue;
};

}  // namespace

AudioSink push_audio_chunk(std::weak_ptr<StreamQueue> queue) {
  auto target = std::make_shared<SinkTarget>(std::move(queue));
  return [target](std::string chunk) {
    if (auto q = target->queue.lock()) q->push(std::move(chunk));
  };
}

}  // namespace harlowmere::core
