#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "audio/capture_provider.h"

namespace harlowmere::core {

// What the stream queues of one server have held back, for tests and
// diagnostics. Shared by every queue of the server.
struct StreamQueueCounters {
  std::atomic<uint64_t> chunks_queued{0};   // accepted by push
  std::atomic<uint64_t> chunks_dropped{0};  // pushed out by newer chunks at the cap
  std::atomic<std::size_t> peak_bytes{0};   // most bytes one queue ever held
};

// About 32 s of 16 kHz float audio. A page that stops reading loses its oldest
// sound rather than letting the services' memory grow without end.
inline constexpr std::size_t kStreamQueueBytes = 2u << 20;

// Audio chunks on their way from the provider's capture thread to one stream
// socket. The provider side never blocks; the socket side polls and is woken.
class StreamQueue {
 public:
  struct Empty {};
  struct Ended {};
  using Item = std::variant<std::string, Empty, Ended>;

  explicit StreamQueue(std::size_t max_bytes = kStreamQueueBytes,
                       std::shared_ptr<StreamQueueCounters> counters = nullptr);
  StreamQueue(const StreamQueue&) = delete;
  StreamQueue& operator=(const StreamQueue&) = delete;

  // `wake` is called, from whichever thread pushes or ends, when an item
  // arrives after pop() last answered Empty. It must not block.
  void set_wake(std::function<void()> wake);

  // Appends a chunk; when the bytes held would pass the cap, the oldest chunks
  // go first. The newest chunk is always kept.
  void push(std::string chunk);
  // No chunk will follow; pop() answers Ended once the queue is drained.
  void end();

  // The oldest chunk, or Empty, or Ended.
  Item pop();

  std::size_t bytes() const;

 private:
  void wake_if_waited(std::unique_lock<std::mutex>& lock);

  const std::size_t max_bytes_;
  std::shared_ptr<StreamQueueCounters> counters_;
  mutable std::mutex mutex_;
  std::deque<std::string> chunks_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
  bool waited_on_ = false;
  std::function<void()> wake_;
};

// The sink given to start_capture: pushes each chunk into `queue`, drops it
// once the queue's owner is gone, and ends the queue when the provider drops
// the last copy of the sink.
AudioSink push_audio_chunk(std::weak_ptr<StreamQueue> queue);

}  // namespace harlowmere::core
