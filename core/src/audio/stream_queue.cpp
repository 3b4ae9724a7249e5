#include "audio/stream_queue.h"

namespace harlowmere::core {

namespace {

// Shared by every copy of one sink: the provider dropping the last copy is
// what tells the socket that no chunk will follow.
struct SinkTarget {
  explicit SinkTarget(std::weak_ptr<Sender> s) : stream(std::move(s)) {}
  ~SinkTarget() {
    if (auto s = stream.lock()) s->finish();
  }
  SinkTarget(const SinkTarget&) = delete;
  SinkTarget& operator=(const SinkTarget&) = delete;
  std::weak_ptr<Sender> stream;
};

}  // namespace

AudioSink push_audio_chunk(std::weak_ptr<Sender> stream) {
  auto target = std::make_shared<SinkTarget>(std::move(stream));
  return [target](std::string chunk) {
    if (auto s = target->stream.lock()) s->send(OutgoingMessage::make_data(std::move(chunk)));
  };
}

}  // namespace harlowmere::core
