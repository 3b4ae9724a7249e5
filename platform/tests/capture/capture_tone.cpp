// A test application that plays sine tones through PulseAudio under a given
// application id and name:
//
//   capture_tone --id ID --name NAME --freq HZ [--second-freq HZ]
//                [--recreate-after-ms N] [--exit-after-ms N]
//
// --second-freq plays a second stream of the same application at once;
// --recreate-after-ms closes the first stream after N ms and opens a new one
// (a new sink-input); --exit-after-ms ends the program. Without it the tones
// play until the program is killed.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kRate = 16000;

struct Options {
  std::string id, name;
  double freq = 440, second_freq = 0;
  long recreate_after_ms = 0, exit_after_ms = 0;
};

pa_simple* open_stream(const Options& o, int& error) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  // Half a second ahead of the sink: a player that a busy machine leaves
  // waiting longer than its buffer runs dry, and the gap's click spreads over
  // every frequency that the tests judge as silence.
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(500000, &spec));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  return pa_simple_new(nullptr, o.name.c_str(), PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                       &attr, &error);
}

// Plays `freq` until `stop`; with `recreate_after_ms`, reopens the stream once.
void play(const Options& o, double freq, long recreate_after_ms, const std::atomic<bool>& stop) {
  int error = 0;
  pa_simple* stream = open_stream(o, error);
  if (stream == nullptr) {
    std::fprintf(stderr, "capture_tone: %s\n", pa_strerror(error));
    std::exit(2);
  }
  auto started = std::chrono::steady_clock::now();
  bool recreated = recreate_after_ms == 0;
  std::vector<float> block(kRate / 100);
  uint64_t n = 0;
  while (!stop) {
    if (!recreated &&
        std::chrono::steady_clock::now() - started > std::chrono::milliseconds(recreate_after_ms)) {
      pa_simple_free(stream);
      stream = open_stream(o, error);
      if (stream == nullptr) {
        std::fprintf(stderr, "capture_tone: %s\n", pa_strerror(error));
        std::exit(2);
      }
      recreated = true;
    }
    for (float& s : block) {
      s = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * freq * n++ / kRate));
    }
    if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0) {
      std::fprintf(stderr, "capture_tone: %s\n", pa_strerror(error));
      std::exit(2);
    }
  }
  pa_simple_free(stream);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--id")
      o.id = value;
    else if (key == "--name")
      o.name = value;
    else if (key == "--freq")
      o.freq = std::stod(value);
    else if (key == "--second-freq")
      o.second_freq = std::stod(value);
    else if (key == "--recreate-after-ms")
      o.recreate_after_ms = std::stol(value);
    else if (key == "--exit-after-ms")
      o.exit_after_ms = std::stol(value);
    else {
      std::fprintf(stderr, "capture_tone: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (o.id.empty() || o.name.empty()) {
    std::fprintf(stderr, "capture_tone: --id and --name are needed\n");
    return 2;
  }
  // The client's properties: every stream of this process carries the id.
  std::string props = "application.id='" + o.id + "'";
  setenv("PULSE_PROP", props.c_str(), 1);

  std::atomic<bool> stop = false;
  std::thread first([&] { play(o, o.freq, o.recreate_after_ms, stop); });
  std::optional<std::thread> second;
  if (o.second_freq > 0) second.emplace([&] { play(o, o.second_freq, 0, stop); });
  if (o.exit_after_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(o.exit_after_ms));
    stop = true;
  }
  first.join();
  if (second) second->join();
  return 0;
}
