#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace harlowmere::core {

// One item of a socket's outgoing queue: a data frame (text or binary, as the
// socket's writer was set up), or a close frame after which the socket writes
// nothing more. Data fanned out to many sockets shares one immutable buffer.
struct OutgoingMessage {
  enum class Kind { data, close };

  Kind kind = Kind::data;
  std::shared_ptr<const std::string> text;  // Kind::data
  uint16_t code = 0;                        // Kind::close
  std::string reason;                       // Kind::close
  // Kind::data that its queue's byte cap ignores: a catch-up whose size the
  // sender bounds already (a room's history for a viewer that joins), so
  // that only what follows it counts as falling behind.
  bool outside_cap = false;

  static OutgoingMessage make_data(std::shared_ptr<const std::string> text) {
    return {Kind::data, std::move(text), 0, {}, false};
  }
  static OutgoingMessage make_catch_up(std::shared_ptr<const std::string> text) {
    return {Kind::data, std::move(text), 0, {}, true};
  }
  static OutgoingMessage make_data(std::string text) {
    return make_data(std::make_shared<const std::string>(std::move(text)));
  }
  static OutgoingMessage make_close(uint16_t code, std::string reason) {
    return {Kind::close, nullptr, code, std::move(reason), false};
  }
};

// The producing end of one socket's outgoing queue.
//
// Every method may be called from any thread, `send` and `queue` even under
// a lock, so they must never block, wait for I/O, or call back into their
// caller. Once the socket has gone (or a close has been queued), further
// items are dropped silently.
class Sender {
 public:
  virtual ~Sender() = default;
  // Queues and makes sure the writer will run.
  virtual void send(OutgoingMessage message) = 0;
  // Queues only. True when the writer was idle: the caller must then call
  // `flush` once it holds no lock. A fan-out queues to every receiver under
  // its lock and starts the idle writers after releasing it, so the lock is
  // held for the queueing alone.
  virtual bool queue(OutgoingMessage message) {
    send(std::move(message));
    return false;
  }
  // Starts the idle writer after `queue` returned true. It may write on the
  // calling thread, so it must never be called under a lock.
  virtual void flush() {}
  // The runtime shard whose one thread runs this sender's writer with no
  // strand between, or none. Such writers may be started together by one
  // task on their shard.
  virtual boost::asio::io_context* shard() const { return nullptr; }
  // `flush`, done on the calling thread, which must be the thread of `shard()`.
  virtual void flush_here() { flush(); }
  // Nothing more will be sent: the writer ends once it has written what waits.
  virtual void finish() {}
};

// Starts the writers whose `queue` returned true; never under a lock. One
// task per shard starts that shard's writers, rather than one task per
// writer; the calling thread's own shard goes last, on the calling thread.
// Writers without a shard are flushed one by one. Empties `senders`.
void flush_senders(std::vector<std::shared_ptr<Sender>>& senders);

}  // namespace harlowmere::core
