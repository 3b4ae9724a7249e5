#pragma once

#include <png.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_provider.h"

namespace harlowmere::app::testing {

// Collects the chunks a sink receives and notices when the sink is dropped.
class Chunks : public std::enable_shared_from_this<Chunks> {
 public:
  core::AudioSink sink() {
    auto token = std::make_shared<Token>(weak_from_this());
    return [token](std::string chunk) {
      if (auto self = token->owner.lock()) self->add(std::move(chunk));
    };
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return chunks_.size() >= count; });
  }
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
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  // Every sample received so far, in order.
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
  struct Token {
    explicit Token(std::weak_ptr<Chunks> o) : owner(std::move(o)) {}
    ~Token() {
      if (auto self = owner.lock()) self->drop();
    }
    std::weak_ptr<Chunks> owner;
  };
  void add(std::string chunk) {
    {
      std::lock_guard lock(mutex_);
      bytes_ += chunk.size();
      chunks_.push_back(std::move(chunk));
    }
    changed_.notify_all();
  }
  void drop() {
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

inline std::shared_ptr<Chunks> new_chunks() { return std::make_shared<Chunks>(); }

struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<unsigned char> rgba;
  // The pixel at (x, y) as 0xRRGGBBAA.
  uint32_t at(uint32_t x, uint32_t y) const {
    const unsigned char* p = &rgba[(std::size_t{y} * width + x) * 4];
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
};

inline std::optional<DecodedPng> decode_png(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  DecodedPng out{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// The power of one frequency in 16 kHz samples (Goertzel), per sample.
inline double tone_power(const std::vector<float>& samples, double hz) {
  double coeff = 2 * std::cos(2 * std::numbers::pi * hz / 16000.0);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    double s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return samples.empty() ? 0 : power / static_cast<double>(samples.size());
}

inline double decibels(double a, double b) { return 10 * std::log10((a + 1e-12) / (b + 1e-12)); }

}  // namespace harlowmere::app::testing
