#pragma once

#include <string_view>

namespace harlowmere::engine {

// Where the speech engine is installed: its model runtime follows the platform.
enum class SpeechPlatform { apple_silicon, gnu_linux };

// The platform this program was built for.
SpeechPlatform this_speech_platform();

// What the installer puts in place for one platform. The service scripts are
// the same everywhere; speech_model.py uses the runtime it finds installed.
struct SpeechRuntime {
  // Recorded as "runtime" in installed.json; a marker of another runtime
  // does not count as installed.
  std::string_view id;
  // The requirement pins of the words and the speaker Pythons (embedded files).
  std::string_view words_pins;
  std::string_view speaker_pins;
  // The words model's repository, as installed.json and a failed download name it.
  std::string_view words_model;
  // The Python text that downloads the words model into the cache and opens
  // it once, as the server does.
  std::string_view words_fetch;
  // The labels of the two install steps whose download differs by platform,
  // with its size in round figures.
  std::string_view speaker_packages_step;
  std::string_view words_model_step;
};

const SpeechRuntime& speech_runtime(SpeechPlatform platform);

}  // namespace harlowmere::engine
