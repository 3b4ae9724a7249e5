#pragma once

#include <string>
#include <string_view>

namespace harlowmere::app {

// The sentences a capture failure reaches a person with. A "({})" holds the
// capture binding's own cause.
inline constexpr std::string_view kAudioPermission =
    "macOS did not allow audio capture. Open System Settings > Privacy & Security > Screen & "
    "System Audio Recording, switch Harlowmere Local on, then quit and reopen the app.";
inline constexpr std::string_view kNoDisplay = "No display found to capture audio from.";
inline constexpr std::string_view kAppNotRunning =
    "That app is not running. Start it, then pick it again.";
inline constexpr std::string_view kPicturePermission =
    "macOS did not allow a picture of that app's window. Open System Settings > Privacy & "
    "Security > Screen & System Audio Recording and make sure Harlowmere Local is allowed to "
    "record the screen, not only its sound; then quit and reopen the app. Pictures need macOS 14 "
    "or later.";
inline constexpr std::string_view kNoScreen = "No screen found.";
inline constexpr std::string_view kNoWindow =
    "That app has no window on screen to take a picture of (it may be minimised, or closed).";
inline constexpr std::string_view kPictureTimeout = "macOS did not answer within 10 seconds";
inline constexpr std::string_view kPicturesBusy =
    "Too many window pictures are being taken at once. Try again in a moment.";

// "<sentence> (<cause>)".
inline std::string with_cause(std::string_view sentence, std::string_view cause) {
  std::string out(sentence);
  out += " (";
  out += cause;
  out += ')';
  return out;
}

}  // namespace harlowmere::app
