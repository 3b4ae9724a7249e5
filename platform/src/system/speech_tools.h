#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace harlowmere::platform {

using base::Result;
using base::Status;

inline constexpr std::string_view kSpeechToolMissing =
    "The text-to-speech program (espeak-ng) is not available.";
inline constexpr std::string_view kConvertToolFailed = "Could not convert the test clip (sox).";

// Speaks `text` into the sound file `out` with the system's text-to-speech
// program (espeak-ng). Blocks until the program ends. Failure (it cannot be
// run or exits with a code other than 0): kSpeechToolMissing.
base::Status speak_to_file(const std::filesystem::path& out, const std::string& text);

// Converts the sound file `in` into a WAVE file `out` of 16 kHz, one channel,
// signed 16-bit little-endian samples (sox). Blocks until the program ends.
// Failure: kConvertToolFailed.
base::Status convert_to_speech_wave(const std::filesystem::path& in,
                                    const std::filesystem::path& out);

}  // namespace harlowmere::platform
