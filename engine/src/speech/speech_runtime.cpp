#include "speech/speech_runtime.h"

namespace harlowmere::engine {

SpeechPlatform this_speech_platform() {
#if defined(__APPLE__)
  return SpeechPlatform::apple_silicon;
#else
  return SpeechPlatform::gnu_linux;
#endif
}

const SpeechRuntime& speech_runtime(SpeechPlatform platform) {
  // MLX and its Metal backend publish builds for Apple silicon only; on Linux
  // the same model runs on onnxruntime's CPU build.
  static const SpeechRuntime kMlx = {
      "mlx",
      "parakeet-macos.txt",
      "diar-macos.txt",
      "mlx-community/parakeet-tdt-0.6b-v3",
      "from parakeet_mlx import from_pretrained; "
      "from_pretrained('mlx-community/parakeet-tdt-0.6b-v3'); print('speech model ready')",
      "Installing the packages for the speaker labels (about 450 MB)",
      "Downloading the speech model (a few GB)",
  };
  static const SpeechRuntime kOnnx = {
      "onnxruntime",
      "parakeet-linux.txt",
      "diar-linux.txt",
      "istupakov/parakeet-tdt-0.6b-v3-onnx",
      "import onnx_asr; onnx_asr.load_model('nemo-parakeet-tdt-0.6b-v3', quantization='int8'); "
      "print('speech model ready')",
      // torch's Linux wheels bring NVIDIA's CUDA libraries, most of the 3.5 GB.
      "Installing the packages for the speaker labels (about 3.5 GB)",
      "Downloading the speech model (about 700 MB)",
  };
  return platform == SpeechPlatform::apple_silicon ? kMlx : kOnnx;
}

}  // namespace harlowmere::engine
