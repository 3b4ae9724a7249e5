#include "capture/capture_commands.h"

namespace harlowmere::app {

using JsonResult = base::Result<nlohmann::json>;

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
  auto started = capture.start_unnumbered(overlay, std::move(bundle), std::move(on_audio));
  if (!started) return JsonResult::failure(started.error());
  return nlohmann::json(nullptr);
}

JsonResult stop_audio_capture(CaptureState& overlay) {
  stop_running_capture(overlay);
  return nlohmann::json(nullptr);
}

}  // namespace harlowmere::app
