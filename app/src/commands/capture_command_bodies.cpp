/*
 * Supplies the bodies of the overlay's audio capture commands, keyed by the names the command
 * table merges them into. Each body forwards to a capture function, using the Backend's capture
 * provider and the application's overlay capture state.
 */
#include "commands/capture_command_bodies.h"

#include "capture/capture_commands.h"

namespace harlowmere::app {

using platform::IpcAnswer;
using platform::IpcCall;

std::map<std::string, CommandBody> capture_command_bodies() {
  std::map<std::string, CommandBody> bodies;
  bodies["audio_capture_supported"] = [](const AppHandle&, const IpcCall&) -> IpcAnswer {
    return audio_capture_supported();
  };
  bodies["list_audio_apps"] = [](const AppHandle& app, const IpcCall&) -> IpcAnswer {
    return list_audio_apps(*app.backend->capture);
  };
  bodies["start_audio_capture"] = [](const AppHandle& app, const IpcCall& call) -> IpcAnswer {
    // The dispatcher has checked both arguments' types already.
    auto bundle = platform::read_text_or_null(call, "bundle");
    // A failed read answers with its own error text, and nothing is started.
    if (!bundle) return IpcAnswer::failure(bundle.error());
    auto channel = platform::read_channel(call, "onAudio");
    if (!channel) return IpcAnswer::failure(channel.error());
    // The shell outlives every capture: main stops the overlay's capture
    // before the shell goes.
    platform::WindowShell* shell = app.shell;
    // Only the raw shell pointer and the channel are captured, so each chunk the capture produces
    // goes out on the page's channel through the shell.
    ChannelSend send = [shell, to = channel.value()](std::string bytes) {
      shell->send_channel(to, std::move(bytes));
    };
    return start_audio_capture(*app.backend->capture, *app.overlay_capture,
                               std::move(bundle).value(), std::move(send));
  };
  bodies["stop_audio_capture"] = [](const AppHandle& app, const IpcCall&) -> IpcAnswer {
    return stop_audio_capture(*app.overlay_capture);
  };
  return bodies;
}

}  // namespace harlowmere::app
