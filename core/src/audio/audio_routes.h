#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "audio/capture_provider.h"
#include "audio/stream_queue.h"
#include "net/router.h"

namespace harlowmere::core {

inline constexpr std::string_view kNoCaptureForSound =
    "Listening to other apps needs the Harlowmere Local app on this computer.";
inline constexpr std::string_view kNoCaptureForPictures =
    "Pictures of other apps need the Harlowmere Local app on this computer.";
inline constexpr std::string_view kBadAppSelector = "That is not an app's bundle id.";
inline constexpr std::string_view kBadPictureWidth = "width is a number of pixels, 16 to 8192.";

// The `app` query value: none when it is not acceptable; otherwise the bundle
// id, or none inside for all sounds (absent, blank or "system").
std::optional<std::optional<std::string>> read_app_selector(std::optional<std::string_view> value);

// The `width` query value when present: 16 to 8192, one leading "+" allowed.
std::optional<uint32_t> read_picture_width(std::string_view value);

// The window title as the X-Window-Title header carries it: the first 200
// characters, with every byte outside a small safe set written as %XX.
std::string encode_window_title(std::string_view title);

// What the audio routes use: the capture provider of the moment (none when
// this computer's sound is not on offer), and the counters that every stream
// queue of the server shares.
struct AudioSources {
  std::function<std::shared_ptr<CaptureProvider>()> provider;
  std::shared_ptr<StreamQueueCounters> queues;
};

// /audio/apps and /audio/picture (blocking: the server runs them on the pool)
// and /audio/stream, whose sockets start captures on `blocking`.
void add_audio_routes(Router& router, const AudioSources& sources,
                      boost::asio::thread_pool& blocking);

}  // namespace harlowmere::core
