/*
 * Builds the Linux binding, giving the picture side a lookup of application ids by pid that asks
 * the sound capture only while it still exists.
 */
#include "capture/linux_capture_backend.h"

namespace harlowmere::platform {

LinuxCaptureBackend::LinuxCaptureBackend()
    : audio_(std::make_shared<PulseAudioCapture>()),
      pictures_([audio = std::weak_ptr<PulseAudioCapture>(audio_)] {
        auto alive = audio.lock();
        return alive ? alive->app_ids_by_pid() : std::map<int32_t, std::string>{};
      }) {}

}  // namespace harlowmere::platform
