#pragma once

#include <memory>

#include "capture/capture_backend.h"
#include "capture/pulse_audio_capture.h"
#include "capture/pulse_server.h"
#include "capture/x11_window_pictures.h"

namespace harlowmere::platform {

// The real capture binding on Linux: sound through PulseAudio, pictures
// through X11, a window's application id taken from the sound server so that
// one id selects both an application's sound and its window.
class LinuxCaptureBackend : public CaptureBackend {
 public:
  LinuxCaptureBackend();

  Result<AudioContent> audio_content() override { return audio_->audio_content(); }
  std::optional<std::string> missing_sound_server() override { return missing_pulse_socket(); }
  Result<std::unique_ptr<AudioStream>> start_audio(const AudioTarget& target,
                                                   BufferHandler handler) override {
    return audio_->start_audio(target, std::move(handler));
  }
  Result<PictureContent> picture_content() override { return pictures_.picture_content(); }
  Result<Pixels> take_picture(const PictureTarget& target, uint32_t width,
                              uint32_t height) override {
    return pictures_.take_picture(target, width, height);
  }

 private:
  std::shared_ptr<PulseAudioCapture> audio_;
  X11WindowPictures pictures_;
};

}  // namespace harlowmere::platform
