#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harlowmere::app {

// The sentences a capture failure reaches a person with. A "({})" holds the
// capture binding's own cause.
//
// Other applications' sound comes through the sound server: without one (no
// PulseAudio, no PipeWire pulse server in the session) nothing can be heard.
//
// No server at all (its socket is not there), with the socket's path:
inline constexpr std::string_view kNoSoundServer =
    "No sound server runs for you on this computer, so no audio can be captured. Start PulseAudio "
    "(pulseaudio --start) or PipeWire's pulse server (systemctl --user start pipewire-pulse), or "
    "install one with sudo apt install pulseaudio, then try again.";
// A server that is there but does not let us in, with libpulse's cause:
inline constexpr std::string_view kSoundServerUnreachable =
    "The sound server did not let Harlowmere Local connect, so no audio can be captured. Restart "
    "it (systemctl --user restart pipewire-pulse, or pulseaudio -k), check that it runs as your "
    "user, then try again.";
inline constexpr std::string_view kAudioRefused =
    "The sound server refused the audio capture. Check that PulseAudio or PipeWire's pulse server "
    "is running for your user, then try again.";
inline constexpr std::string_view kNoDisplay = "No display found to capture audio from.";
inline constexpr std::string_view kAppNotRunning =
    "That app is not running. Start it, then pick it again.";
// Pictures of windows are read from the X server; a Wayland session keeps
// other applications' windows out of reach.
inline constexpr std::string_view kPictureRefused =
    "The X server did not give a picture of that app's window. Pictures of other apps' windows "
    "need an X11 session: on a Wayland desktop, log out and choose an Xorg session at the login "
    "screen, then try again.";
inline constexpr std::string_view kNoScreen = "No screen found.";
inline constexpr std::string_view kNoWindow =
    "That app has no window on screen to take a picture of (it may be minimised, or closed).";
inline constexpr std::string_view kPictureTimeout = "the X server did not answer within 10 seconds";
inline constexpr std::string_view kPicturesBusy =
    "Too many window pictures are being taken at once. Try again in a moment.";

// The sentence for a sound server that could not be reached: none there
// (`missing`, the place looked at), or one that refused (`cause`).
inline std::string sound_server_failure(const std::optional<std::string>& missing,
                                        std::string_view cause);

// "<sentence> (<cause>)".
inline std::string with_cause(std::string_view sentence, std::string_view cause) {
  std::string out(sentence);
  out += " (";
  out += cause;
  out += ')';
  return out;
}

inline std::string sound_server_failure(const std::optional<std::string>& missing,
                                        std::string_view cause) {
  if (missing) return with_cause(kNoSoundServer, "nothing at " + *missing);
  return with_cause(kSoundServerUnreachable, cause);
}

}  // namespace harlowmere::app
