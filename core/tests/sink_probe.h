#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/capture_provider.h"

namespace harlowmere::core::testing {

// Watches one audio sink: the chunks it got and whether the provider dropped
// it (the last copy of the sink destroyed). Any thread may feed the sink.
class SinkProbe : public std::enable_shared_from_this<SinkProbe> {
 public:
  AudioSink sink() {
    auto token = std::make_shared<DropToken>(weak_from_this());
    return [token](std::string chunk) {
      if (auto probe = token->probe.lock()) probe->receive(std::move(chunk));
    };
  }

  bool wait_for_chunks(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return chunks_.size() >= count; });
  }
  // Samples are 4-byte floats.
  bool wait_for_samples(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return bytes_ / 4 >= count; });
  }
  bool wait_until_dropped(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return dropped_; });
  }
  bool dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return chunks_.size();
  }
  std::vector<std::string> chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  // Every sample received so far, in order, in the machine's byte order.
  std::vector<float> samples() {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    for (const std::string& c : chunks_) {
      for (std::size_t i = 0; i + 4 <= c.size(); i += 4) {
        float f;
        std::memcpy(&f, c.data() + i, 4);
        out.push_back(f);
      }
    }
    return out;
  }

 private:
  // Shared by every copy of the sink; gone when the provider drops the last.
  struct DropToken {
    explicit DropToken(std::weak_ptr<SinkProbe> p) : probe(std::move(p)) {}
    ~DropToken() {
      if (auto p = probe.lock()) p->mark_dropped();
    }
    std::weak_ptr<SinkProbe> probe;
  };

  void receive(std::string chunk) {
    {
      std::lock_guard lock(mutex_);
      bytes_ += chunk.size();
      chunks_.push_back(std::move(chunk));
    }
    changed_.notify_all();
  }
  void mark_dropped() {
    {
      std::lock_guard lock(mutex_);
      dropped_ = true;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> chunks_;
  std::size_t bytes_ = 0;
  bool dropped_ = false;
};

inline std::shared_ptr<SinkProbe> new_probe() { return std::make_shared<SinkProbe>(); }

}  // namespace harlowmere::core::testing
