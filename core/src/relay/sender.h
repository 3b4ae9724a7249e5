#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace harlowmere::core {

// One item of a socket's outgoing queue: a JSON text frame, or a close frame
// after which the socket writes nothing more. Texts fanned out to many sockets
// share one immutable buffer.
struct OutgoingMessage {
  enum class Kind { text, close };

  Kind kind = Kind::text;
  std::shared_ptr<const std::string> text;  // Kind::text
  uint16_t code = 0;                        // Kind::close
  std::string reason;                       // Kind::close

  static OutgoingMessage make_text(std::shared_ptr<const std::string> text) {
    return {Kind::text, std::move(text), 0, {}};
  }
  static OutgoingMessage make_text(std::string text) {
    return make_text(std::make_shared<const std::string>(std::move(text)));
  }
  static OutgoingMessage make_close(uint16_t code, std::string reason) {
    return {Kind::close, nullptr, code, std::move(reason)};
  }
};

// The producing end of one socket's outgoing queue.
//
// `send` and `queue` may be called from any thread, including under the relay
// lock, so they must never block, wait for I/O, or call back into the Relay.
// Once the socket has gone (or a close has been queued), further items are
// dropped silently.
class Sender {
 public:
  virtual ~Sender() = default;
  // Queues and makes sure the writer will run.
  virtual void send(OutgoingMessage message) = 0;
  // Queues only. True when the writer was idle: the caller must then call
  // `flush` once it holds no lock. A fan-out queues to every viewer under the
  // relay lock and starts the idle writers after releasing it, so the lock is
  // held for the queueing alone.
  virtual bool queue(OutgoingMessage message) {
    send(std::move(message));
    return false;
  }
  // Starts the idle writer after `queue` returned true. It may write on the
  // calling thread, so it must never be called under a lock.
  virtual void flush() {}
};

}  // namespace harlowmere::core
