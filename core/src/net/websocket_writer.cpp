#include "net/websocket_writer.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace harlowmere::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

WebSocketWriter::WebSocketWriter(WsStream ws, WebSocketWriterOptions options)
    : ws_(std::move(ws)),
      teardown_(ws_.get_executor()),
      queue_(options.queue_bytes, options.overflow, options.counters),
      options_(std::move(options)) {}

void WebSocketWriter::send(OutgoingMessage message) { react(queue_.push(std::move(message))); }

bool WebSocketWriter::queue(OutgoingMessage message) {
  auto pushed = queue_.push(std::move(message));
  if (pushed.closed) {
    react(pushed);
    return false;
  }
  return pushed.wake;
}

void WebSocketWriter::flush() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
}

void WebSocketWriter::finish() { react(queue_.finish()); }

void WebSocketWriter::start() {
  writer_started_ = true;
  ++live_tasks_;
  // Frames go out whole: a long message is one frame, not a run of 4 KB ones.
  ws_.auto_fragment(false);
  write_next();
}

void WebSocketWriter::shut_down() {
  if (!writer_started_) {
    beast::get_lowest_layer(ws_).close();
    return;
  }
  auto pushed = queue_.close_now(options_.shutdown_code, options_.shutdown_reason);
  if (pushed.closed && !writer_done_) arm_teardown(options_.shutdown_grace);
  if (pushed.wake) write_next();
}

void WebSocketWriter::session_ended() {
  react(queue_.finish());
  task_ended();
}

// Called from any thread after a push: starts the idle writer on the strand
// and, once a close is queued, bounds how long the socket may take to go.
void WebSocketWriter::react(OutgoingQueue::Pushed pushed) {
  if (!pushed.wake && !pushed.closed) return;
  asio::post(ws_.get_executor(), [self = shared_from_this(), pushed] {
    if (pushed.closed && !self->writer_done_) self->arm_teardown(self->options_.close_grace);
    if (pushed.wake) self->write_next();
  });
}

void WebSocketWriter::arm_teardown(std::chrono::milliseconds grace) {
  // A later, shorter deadline (shutdown) replaces an earlier one.
  if (teardown_armed_ && teardown_.expiry() <= asio::steady_timer::clock_type::now() + grace)
    return;
  teardown_armed_ = true;
  teardown_.expires_after(grace);
  teardown_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && !self->writer_done_) beast::get_lowest_layer(self->ws_).close();
  });
}

// On the strand, by exactly one of: start, the push that found the writer
// idle, or the previous write's completion.
void WebSocketWriter::write_next() {
  bool finished = false;
  std::optional<OutgoingMessage> item = queue_.pop(finished);
  if (!item) {
    // Empty: the queue marked the writer idle, unless it is finished.
    if (finished) writer_ended();
    return;
  }
  if (item->kind == OutgoingMessage::Kind::data) {
    writing_ = std::move(item->text);
    ws_.binary(options_.binary);
    ws_.async_write(asio::buffer(*writing_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_.reset();
                      if (ec) {
                        self->writer_ended();
                      } else {
                        self->write_next();
                      }
                    });
  } else {
    ws_.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(item->code), item->reason),
        [self = shared_from_this()](beast::error_code) { self->writer_ended(); });
  }
}

void WebSocketWriter::writer_ended() {
  writer_done_ = true;
  teardown_.cancel();
  // Whatever is still queued can no longer be written; a session still
  // reading learns of the end through its read failing.
  queue_.finish();
  beast::get_lowest_layer(ws_).close();
  task_ended();
}

void WebSocketWriter::task_ended() {
  if (--live_tasks_ > 0) return;
  beast::get_lowest_layer(ws_).close();
  registration_.reset();
}

}  // namespace harlowmere::core
