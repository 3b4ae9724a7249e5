#pragma once

#include <cstddef>
#include <memory>

#include "audio/capture_provider.h"
#include "net/outgoing_queue.h"
#include "net/sender.h"

namespace harlowmere::core {

// What the stream queues of one server have held back, counted in chunks.
using StreamQueueCounters = OutgoingQueueCounters;

// About 32 s of 16 kHz float audio. A page that stops reading loses its oldest
// sound rather than letting the services' memory grow without end.
inline constexpr std::size_t kStreamQueueBytes = 2u << 20;

// The sink given to start_capture: sends each chunk to `stream` (whose writer
// frames it as one binary message), drops it once the stream is gone, and
// finishes the stream when the provider drops the last copy of the sink.
AudioSink push_audio_chunk(std::weak_ptr<Sender> stream);

}  // namespace harlowmere::core
