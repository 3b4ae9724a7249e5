#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "net/outgoing_queue.h"
#include "net/sender.h"
#include "net/websocket_upgrade.h"

namespace harlowmere::core {

// How one socket's writer queues, frames and closes.
struct WebSocketWriterOptions {
  // Bytes that may wait in the queue before the overflow rule applies.
  std::size_t queue_bytes = std::size_t{4} << 20;
  Overflow overflow;
  // Data items go out as binary frames, else as text frames.
  bool binary = false;
  // How long a queued close may take before the socket is torn down: a
  // reader that is merely slow still gets its close frame; one that stopped
  // reading is dropped.
  std::chrono::milliseconds close_grace = std::chrono::seconds(10);
  // The same when the server shuts down, which must not wait on stalled readers.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(1);
  // The close frame sent when the server shuts down.
  uint16_t shutdown_code = 1001;
  std::string shutdown_reason;
  // Shared with other queues; none when nobody counts.
  std::shared_ptr<OutgoingQueueCounters> counters;
};

// One WebSocket, its outgoing queue and the one writer that drains it, all on
// the socket's executor: a strand, or a runtime shard's own executor (one
// thread). Whoever reads the socket does so on the same executor; "the
// strand" below means either.
//
// The writer is a chain of completion handlers rather than a task that
// sleeps: it drains everything queued and goes idle when the queue is empty.
// Only the push that finds it idle starts it again, so a busy socket costs no
// wake-up per message. Data frames are framed here (server frames are
// unmasked, so a frame is a few header bytes before the shared payload) and
// everything waiting goes out in one gather write; the stream's frame gate
// keeps the WebSocket layer's own control frames out of them. Close frames go
// through the same queue, so a close never lands inside a data frame.
//
// The socket lives while its reading session or its writer runs; when both
// have ended, the connection is closed and the server registration dropped.
class WebSocketWriter final : public Sender, public std::enable_shared_from_this<WebSocketWriter> {
 public:
  WebSocketWriter(WsStream ws, WebSocketWriterOptions options);
  WebSocketWriter(const WebSocketWriter&) = delete;
  WebSocketWriter& operator=(const WebSocketWriter&) = delete;

  // Any thread (Sender).
  void send(OutgoingMessage message) override;
  bool queue(OutgoingMessage message) override;
  // Posted rather than run here: the writes of one fan-out then spread over
  // the runtime's threads instead of queueing behind the producer's.
  void flush() override;
  boost::asio::io_context* shard() const override { return shard_; }
  void flush_here() override { write_next(); }
  void finish() override;

  WsStream& ws() { return ws_; }
  // Keeps the server's registration of the socket until the socket ends.
  void keep(std::shared_ptr<void> registration) { registration_ = std::move(registration); }

  // The rest runs on the strand.

  // Starts writing what is queued; once only, after the handshake.
  void start();
  // The server shuts down: a started writer sends the shutdown close ahead of
  // everything waiting; a socket that never started is simply closed.
  void shut_down();
  // The reading session is over: nothing more is queued, and the writer ends
  // once it has written what waits.
  void session_ended();

 private:
  void react(OutgoingQueue::Pushed pushed);
  void arm_teardown(std::chrono::milliseconds grace);
  void write_next();
  void writer_ended();
  void task_ended();

  WsStream ws_;
  boost::asio::steady_timer teardown_;
  OutgoingQueue queue_;
  const WebSocketWriterOptions options_;
  std::shared_ptr<void> registration_;
  // The runtime shard when the socket's executor is that shard's own.
  boost::asio::io_context* shard_ = nullptr;
  // Touched only on the strand: the items being written, their frame
  // headers and the buffers of the gather write.
  std::vector<OutgoingMessage> batch_;
  std::vector<std::array<unsigned char, 10>> headers_;
  std::vector<boost::asio::const_buffer> buffers_;
  bool writer_started_ = false;
  bool writer_done_ = false;
  bool teardown_armed_ = false;
  int live_tasks_ = 1;  // the session
};

}  // namespace harlowmere::core
