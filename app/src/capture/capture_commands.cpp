#include "capture/capture_commands.h"

#include <memory>

namespace harlowmere::app {

using JsonResult = base::Result<nlohmann::json>;

namespace {

// The overlay reads the sound in blocks of 4096 samples (a quarter of a
// second at 16 kHz, float32). Pieces of that size make a block wait for
// nothing more than it did, and each piece crosses into the page process as
// one script call, where the capture's own 20 ms chunks made fifty a second.
constexpr std::size_t kPieceBytes = 4096 * 4;

// Called on the capture thread only, like `send` itself.
ChannelSend in_pieces(ChannelSend send) {
  auto pending = std::make_shared<std::string>();
  return [send = std::move(send), pending](std::string bytes) {
    if (pending->empty() && bytes.size() == kPieceBytes) {
      send(std::move(bytes));
      return;
    }
    pending->append(bytes);
    std::size_t used = 0;
    for (; pending->size() - used >= kPieceBytes; used += kPieceBytes)
      send(pending->substr(used, kPieceBytes));
    pending->erase(0, used);
  };
}

}  // namespace

JsonResult audio_capture_supported() { return nlohmann::json(true); }

JsonResult list_audio_apps(ShellCapture& capture) {
  auto apps = capture.list_running_apps();
  if (!apps) return JsonResult::failure(apps.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const core::AudioApp& app : apps.value()) list.push_back(core::to_json(app));
  return nlohmann::json(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

JsonResult start_audio_capture(ShellCapture& capture, CaptureState& overlay,
                               std::optional<std::string> bundle, ChannelSend on_audio) {
  auto started =
      capture.start_unnumbered(overlay, std::move(bundle), in_pieces(std::move(on_audio)));
  if (!started) return JsonResult::failure(started.error());
  return nlohmann::json(nullptr);
}

JsonResult stop_audio_capture(CaptureState& overlay) {
  stop_running_capture(overlay);
  return nlohmann::json(nullptr);
}

}  // namespace harlowmere::app
