#include "net/websocket_writer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/runtime.h"

namespace harlowmere::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// At most 64 buffers go into one sendmsg: 32 frames of header and payload.
constexpr std::size_t kMaxBatch = 32;

// A final, unmasked data frame's header for a payload of `size` bytes.
std::size_t frame_header(std::array<unsigned char, 10>& out, bool binary, std::size_t size) {
  out[0] = 0x80 | (binary ? 0x2 : 0x1);
  if (size < 126) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    return 4;
  }
  out[1] = 127;
  uint64_t length = size;
  for (int i = 9; i >= 2; --i) {
    out[i] = static_cast<unsigned char>(length);
    length >>= 8;
  }
  return 10;
}

}  // namespace

WebSocketWriter::WebSocketWriter(WsStream ws, WebSocketWriterOptions options)
    : ws_(std::move(ws)),
      teardown_(ws_.get_executor()),
      queue_(options.queue_bytes, options.overflow, options.counters),
      options_(std::move(options)) {
  headers_.resize(kMaxBatch);
  batch_.reserve(kMaxBatch);
  buffers_.reserve(2 * kMaxBatch);
  auto executor = ws_.get_executor();
  if (auto* plain = executor.target<asio::io_context::executor_type>()) {
    if (Runtime::is_shard(plain->context())) shard_ = &plain->context();
  }
}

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
  ws_.next_layer().start_framing();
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
  for (;;) {
    bool finished = false;
    batch_.clear();
    queue_.pop_batch(batch_, kMaxBatch, finished);
    if (batch_.empty()) {
      // Empty: the queue marked the writer idle, unless it is finished.
      if (finished) writer_ended();
      return;
    }
    if (batch_.front().kind == OutgoingMessage::Kind::close) {
      OutgoingMessage close = std::move(batch_.front());
      batch_.clear();
      ws_.async_close(
          websocket::close_reason(static_cast<websocket::close_code>(close.code), close.reason),
          [self = shared_from_this()](beast::error_code) { self->writer_ended(); });
      return;
    }
    buffers_.clear();
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      const std::string* text = batch_[i].text.get();
      std::size_t size = text ? text->size() : 0;
      buffers_.emplace_back(headers_[i].data(), frame_header(headers_[i], options_.binary, size));
      if (size > 0) buffers_.emplace_back(text->data(), size);
    }
    bool written = ws_.next_layer().write_frames(
        buffers_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          self->batch_.clear();
          if (ec) {
            self->writer_ended();
          } else {
            self->write_next();
          }
        });
    // Written at once: go on with what queued meanwhile, without a round
    // through the executor.
    if (!written) return;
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
