#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "capture/capture_backend.h"

namespace harlowmere::platform {

// Other applications' sound from a PulseAudio (or PipeWire-Pulse) server,
// through libpulse's threaded main loop. Connects on first use and again
// after the server went away, so constructing it never fails and pictures
// work where no sound server runs. Every method may be called from any
// thread except the capture thread (a BufferHandler must not call back).
//
// An application is the set of sink-inputs whose application id (the
// `application.id` property, else `application.process.binary`, else
// `application.name`, the client's properties merged under the stream's) is
// the same. The display is the server's default sink.
class PulseAudioCapture {
 public:
  PulseAudioCapture();
  ~PulseAudioCapture();
  PulseAudioCapture(const PulseAudioCapture&) = delete;
  PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

  // The applications playing now, in the server's order, and whether a
  // default sink exists. Fails with libpulse's error text when the server
  // cannot be reached.
  Result<AudioContent> audio_content();

  // One application's sound: a monitor record stream per sink-input of that
  // id (float32 at 16 kHz with the sink's channel count), following
  // sink-inputs of the id as they come and go; several at once are mixed to
  // one mono signal, summed and clamped to ±1. Without a bundle: the default
  // sink's monitor. Buffers arrive on libpulse's main-loop thread.
  Result<std::unique_ptr<AudioStream>> start_audio(const AudioTarget& target,
                                                   BufferHandler handler);

  // Process id to application id of every client the server knows; empty
  // when no server answers.
  std::map<int32_t, std::string> app_ids_by_pid();

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace harlowmere::platform
