#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "net/sender.h"

namespace harlowmere::core::testing {

// A clock that moves only when the test moves it.
class FakeClock final : public base::Clock {
 public:
  base::MonoTime now() const override {
    return base::MonoTime(std::chrono::nanoseconds(ticks_.load()));
  }
  void advance(std::chrono::nanoseconds by) { ticks_ += by.count(); }

 private:
  std::atomic<int64_t> ticks_{int64_t{1'000'000'000'000}};
};

// A sender that keeps everything queued on it.
class RecordingSender final : public Sender {
 public:
  void send(OutgoingMessage message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  std::vector<OutgoingMessage> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The texts, in order, as JSON.
  std::vector<nlohmann::json> texts() const {
    std::vector<nlohmann::json> out;
    for (const auto& m : messages()) {
      if (m.kind == OutgoingMessage::Kind::data) out.push_back(nlohmann::json::parse(*m.text));
    }
    return out;
  }
  std::vector<std::string> raw_texts() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) {
      if (m.kind == OutgoingMessage::Kind::data) out.push_back(*m.text);
    }
    return out;
  }
  nlohmann::json last_text() const {
    auto all = texts();
    return all.empty() ? nlohmann::json() : all.back();
  }
  // The close queued on this sender, as "code reason", or "".
  std::string close() const {
    for (const auto& m : messages()) {
      if (m.kind == OutgoingMessage::Kind::close) return std::to_string(m.code) + " " + m.reason;
    }
    return "";
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<OutgoingMessage> messages_;
};

}  // namespace harlowmere::core::testing
